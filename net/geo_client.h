#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

namespace vantrel {

struct CurlCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// Fetches {base}/json/{address} from the geolocation service, through its Unix socket when one is
// given. One easy handle is kept for the client's life so that the connection to the service is
// reused. Not thread-safe: it belongs to the capture thread.
class GeoClient {
public:
    static constexpr long kTimeoutMs = 400;
    static constexpr std::size_t kMaxBody = 64 * 1024;
    // Longest hold a rate-limit answer can impose: the public service's whole window. An answer
    // that anyone on the path can forge must not switch lookups off for the rest of the run.
    static constexpr std::chrono::seconds kMaxRateLimitHold{60};

    // With `unix_socket` set, every request goes to that socket and the base address gives only
    // the request's path and Host header.
    explicit GeoClient(std::string base_url, std::string unix_socket = {});

    // How the last fetch ended.
    enum class Outcome { answered, timed_out, failed, held_back, cancelled };

    // The body of the answer, whatever its status; nullopt when the request failed, timed out,
    // was cancelled, was larger than kMaxBody or was not sent because the service's rate limit
    // is exhausted.
    std::optional<std::string> fetch(const std::string& address);

    // Checked between chunks of a transfer; returning true cancels it (used at shutdown).
    void set_cancel_check(bool (*check)(void*), void* context);

    // Requests sent over the network (not those held back by the rate limit).
    std::size_t requests_sent() const { return requests_sent_; }
    Outcome last_outcome() const { return last_outcome_; }

    // How long from now lookups stay held back by the service's rate limit; zero when they are not.
    std::chrono::steady_clock::duration rate_limit_hold() const;

private:
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    std::string base_url_;
    CurlHandle curl_;
    std::string body_;
    bool body_too_large_ = false;
    // Rate-limit window announced by the service (X-Rl requests left, X-Ttl seconds to go).
    std::optional<long> rl_left_;
    std::optional<long> rl_ttl_;
    std::optional<std::chrono::steady_clock::time_point> blocked_until_;
    bool (*cancel_check_)(void*) = nullptr;
    void* cancel_context_ = nullptr;
    std::size_t requests_sent_ = 0;
    Outcome last_outcome_ = Outcome::answered;
};

}  // namespace vantrel

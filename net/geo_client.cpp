/*
 * Runs one blocking HTTP GET per lookup on a reused libcurl easy handle and keeps to the service's
 * rate limit between requests. The constructor sets the options that stay the same; fetch sets the
 * URL, clears the per-request fields and runs the transfer, during which the static callbacks fill
 * body_, rl_left_ and rl_ttl_ through the user-data pointer. Afterwards fetch turns the rate-limit
 * values into blocked_until_, and later calls return without using the network until that time has
 * passed.
 */
#include "geo_client.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace vantrel {

namespace {

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Only name is folded, so wanted must already be lower case. HTTP header names are
// case-insensitive: "X-Rl" and "x-rl" both match.
bool header_is(std::string_view name, std::string_view wanted)
{
    if (name.size() != wanted.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char a = name[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != wanted[i])
            return false;
    }
    return true;
}

// Succeeds only when the whole text is one number that fits: empty input, "12s", "+5" or a value
// too large for long gives nullopt, not a partial result.
std::optional<long> parse_long(std::string_view text)
{
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

GeoClient::GeoClient(std::string base_url, std::string unix_socket)
    : base_url_(std::move(base_url)), curl_(curl_easy_init())
{
    while (!base_url_.empty() && base_url_.back() == '/')
        base_url_.pop_back();
    if (!curl_)
        return;
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The time-out covers name resolution too, which runs on libcurl's resolver thread; without
    // QUICK_EXIT a time-out or a cancel still joins that thread and waits out getaddrinfo (about
    // 10 s with a silent name server). With it the thread is left to finish on its own.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
    // Lookups go to the configured service only: no proxy from http_proxy, ALL_PROXY and the like.
    // An empty CURLOPT_PROXY overrides those variables; NOPROXY "*" also (an empty one would
    // instead force the proxy on for every host).
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &GeoClient::on_body);
    // The handle keeps this raw address, so the client must stay where it was built for as long as
    // it fetches.
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &GeoClient::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &GeoClient::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    // libcurl calls the progress function only with NOPROGRESS off; without this line the cancel
    // check would never run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (!unix_socket.empty())
        curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, unix_socket.c_str());
}

void GeoClient::set_cancel_check(bool (*check)(void*), void* context)
{
    cancel_check_ = check;
    cancel_context_ = context;
}

std::optional<std::string> GeoClient::fetch(const std::string& address)
{
    last_outcome_ = Outcome::failed;
    if (!curl_)
        return std::nullopt;
    // The service bans clients that keep asking once it has said no requests are left.
    if (blocked_until_) {
        if (std::chrono::steady_clock::now() < *blocked_until_) {
            last_outcome_ = Outcome::held_back;
            return std::nullopt;
        }
        blocked_until_.reset();
    }

    const std::string url = base_url_ + "/json/" + address;
    curl_easy_setopt(curl_.get(), CURLOPT_URL, url.c_str());
    // The callbacks append to or overwrite these fields, so leftovers from an earlier request
    // would mix into this answer or renew an old hold.
    body_.clear();
    body_too_large_ = false;
    rl_left_.reset();
    rl_ttl_.reset();

    ++requests_sent_;
    const CURLcode rc = curl_easy_perform(curl_.get());

    // Comes before the check of the transfer's result, so a limit announced in the headers counts
    // even if the body then fails. With no requests left, an X-Ttl of 25 holds for 25 s, 3600 is
    // cut to 60, and a missing or unreadable one gives the full 60.
    if (rl_left_ && *rl_left_ <= 0) {
        const long limit = kMaxRateLimitHold.count();
        const long seconds = rl_ttl_ ? std::clamp(*rl_ttl_, 0L, limit) : limit;
        blocked_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
    if (rc != CURLE_OK || body_too_large_) {
        last_outcome_ = rc == CURLE_OPERATION_TIMEDOUT     ? Outcome::timed_out
                      : rc == CURLE_ABORTED_BY_CALLBACK ? Outcome::cancelled
                                                        : Outcome::failed;
        return std::nullopt;
    }
    last_outcome_ = Outcome::answered;
    std::string body;
    body.swap(body_);
    body_.shrink_to_fit();
    return body;
}

std::chrono::steady_clock::duration GeoClient::rate_limit_hold() const
{
    const auto now = std::chrono::steady_clock::now();
    if (!blocked_until_ || *blocked_until_ <= now)
        return std::chrono::steady_clock::duration::zero();
    return *blocked_until_ - now;
}

std::size_t GeoClient::on_body(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* client = static_cast<GeoClient*>(self);
    const std::size_t bytes = size * count;
    if (client->body_.size() + bytes > kMaxBody) {
        client->body_too_large_ = true;
        return 0;  // aborts the transfer
    }
    client->body_.append(data, bytes);
    return bytes;
}

// libcurl passes one complete header line per call, the status line and the closing blank line
// included; lines without a colon are skipped. Each path returns the full byte count, because any
// other value would abort the transfer.
std::size_t GeoClient::on_header(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* client = static_cast<GeoClient*>(self);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return bytes;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (header_is(name, "x-rl"))
        client->rl_left_ = parse_long(value);
    else if (header_is(name, "x-ttl"))
        client->rl_ttl_ = parse_long(value);
    return bytes;
}

// A non-zero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which fetch
// reports as cancelled.
int GeoClient::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* client = static_cast<GeoClient*>(self);
    return client->cancel_check_ && client->cancel_check_(client->cancel_context_) ? 1 : 0;
}

}  // namespace vantrel

#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantrel {

// When a country lookup may be sent. A source whose lookup failed waits before it is asked again,
// longer after each failure; after several slow failures in a row (time-outs) the service counts
// as unavailable for a while and no lookup is sent; when that while is over, the next lookup is a
// probe: an answer makes the service available again, another slow failure pauses it for longer.
// Lookups run one at a time, so there is never more than one probe. Not thread-safe.
class LookupBackoff {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        Clock::duration first_retry = std::chrono::seconds(2);
        Clock::duration longest_retry = std::chrono::seconds(60);
        int slow_failures_to_pause = 3;
        Clock::duration first_pause = std::chrono::seconds(1);
        Clock::duration longest_pause = std::chrono::seconds(4);
        // Failed sources remembered at most; past it, a new one is not held back.
        std::size_t most_sources = 65536;
    };

    LookupBackoff() : LookupBackoff(Settings{}) {}
    explicit LookupBackoff(const Settings& settings) : settings_(settings) {}

    bool may_ask(const std::string& source, Clock::time_point now) const;

    // The service answered (whatever the answer said): it is available, and the source is settled.
    void answered(const std::string& source);
    // The lookup gave no usable answer; `slow` when it cost the capture a wait (a time-out).
    void failed(const std::string& source, bool slow, Clock::time_point now);

    bool service_paused(Clock::time_point now) const { return paused_until_ && now < *paused_until_; }
    std::size_t sources_waiting() const { return sources_.size(); }

private:
    // The service is reachable again: no pause, and the count of slow failures starts over.
    void service_answers();

    struct Retry {
        Clock::time_point not_before;
        Clock::duration delay;
    };

    Settings settings_;
    std::unordered_map<std::string, Retry> sources_;
    Clock::time_point last_sweep_;
    int slow_failures_ = 0;
    std::optional<Clock::time_point> paused_until_;
    Clock::duration pause_ = settings_.first_pause;
};

}  // namespace vantrel

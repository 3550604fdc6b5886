/*
 * Decides whether a lookup may be sent, from two holds: a retry time per source and a pause for
 * the whole service. Callers check may_ask first, then report the result through answered or
 * failed, which update both.
 */
#include "lookup_backoff.h"

#include <algorithm>
#include <iterator>

namespace vantrel {

bool LookupBackoff::may_ask(const std::string& source, Clock::time_point now) const
{
    if (const auto retry = sources_.find(source); retry != sources_.end() && now < retry->second.not_before)
        return false;
    return !service_paused(now);
}

void LookupBackoff::answered(const std::string& source)
{
    sources_.erase(source);
    service_answers();
}

void LookupBackoff::service_answers()
{
    slow_failures_ = 0;
    paused_until_.reset();
    pause_ = settings_.first_pause;
}

void LookupBackoff::failed(const std::string& source, bool slow, Clock::time_point now)
{
    auto retry = sources_.find(source);
    // The sweep walks the whole map, so it runs at most once a second and only when a new source
    // finds the map full. If no room is freed, the source goes unrecorded and gets no hold of its
    // own.
    if (retry == sources_.end() && sources_.size() >= settings_.most_sources
        && now - last_sweep_ >= std::chrono::seconds(1)) {
        last_sweep_ = now;
        std::erase_if(sources_, [now](const auto& entry) { return entry.second.not_before <= now; });
    }
    if (retry != sources_.end()) {
        // With first_retry at 10 s and longest_retry at 60 s, repeated failures wait 10, 20, 40,
        // 60, 60 s.
        retry->second.delay = std::min(retry->second.delay * 2, settings_.longest_retry);
        retry->second.not_before = now + retry->second.delay;
    } else if (sources_.size() < settings_.most_sources) {
        sources_.emplace(source, Retry{now + settings_.first_retry, settings_.first_retry});
    }

    if (!slow) {
        // A quick failure costs the capture nothing: the service need not be paused for it.
        service_answers();
        return;
    }
    // Still set after the pause has run out, until service_answers clears it, so a single slow
    // failure then starts a longer pause.
    if (paused_until_) {
        // The probe after a pause failed as well.
        pause_ = std::min(pause_ * 2, settings_.longest_pause);
        paused_until_ = now + pause_;
    } else if (++slow_failures_ >= settings_.slow_failures_to_pause) {
        pause_ = settings_.first_pause;
        paused_until_ = now + pause_;
    }
}

}  // namespace vantrel

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "child_process.h"
#include "unique_fd.h"

namespace vantrel {

// The capture helper vantrel-capture as a child process: started with an empty environment, its
// packets on a pipe (a pcap stream) and its status lines on another. The child is ended and
// reaped at the latest when this object goes away. Qt-free.
class CaptureHelper {
public:
    enum class Failure {
        none,
        cannot_run,     // the helper could not be started (error_number says why)
        no_permission,  // it may not capture
        no_device,      // no such capture device, or none at all
        stopped,        // the capture stopped while running (the device went away)
        bad_filter,     // the capture filter does not compile for the device's link type
        failed,         // any other failure it reported
    };

    // The descriptor the helper reports on, in the child.
    static constexpr int kStatusFd = 3;

    CaptureHelper() = default;
    ~CaptureHelper();
    CaptureHelper(const CaptureHelper&) = delete;
    CaptureHelper& operator=(const CaptureHelper&) = delete;

    // Starts `program` (an absolute path) capturing on `device` (empty: the helper's default),
    // keeping only the packets that pass `filter` (libpcap's syntax; empty: all of them).
    bool start(const std::string& program, const std::string& device, const std::string& filter = {});

    // The read end of the helper's standard output; taken once.
    UniqueFd take_stream() { return std::move(stream_); }
    int status_fd() const noexcept { return status_.get(); }

    using DropsCallback = std::function<void(std::uint64_t dropped)>;
    // Reads the status lines waiting now, without blocking; false once the channel has closed.
    bool read_status(const DropsCallback& on_drops);

    // Reads the rest of the status channel and reaps the helper, waiting at most `timeout_ms`
    // for it to end on its own before ending it. With `terminate`, asks it to end first.
    void finish(const DropsCallback& on_drops, bool terminate, int timeout_ms = 2000);

    pid_t pid() const noexcept { return child_.pid(); }
    const std::string& interface() const noexcept { return interface_; }
    Failure failure() const noexcept { return failure_; }
    const std::string& reason() const noexcept { return reason_; }
    int error_number() const noexcept { return error_number_; }
    // How the helper ended ("exit status 1", "signal 9"); empty while it runs.
    const std::string& exit_description() const noexcept { return child_.exit_description(); }

private:
    void parse_line(const std::string& line, const DropsCallback& on_drops);

    ChildProcess child_;
    UniqueFd stream_;
    UniqueFd status_;
    std::string pending_;  // a status line not yet complete
    std::string interface_;
    Failure failure_ = Failure::none;
    std::string reason_;
    int error_number_ = 0;
};

// Why a capability may not be given to `program` where it lies: a capability stays on a file as
// long as the file does, so whoever may change the file or any folder above it (replace it, or
// write into it while it keeps the capability) would own the capability. Nullopt when the file is
// a regular file of root's and it and every folder up to / belong to root and are writable by
// root alone.
struct UnsafeLocation {
    enum class Why { missing, not_a_file, not_roots, writable_by_others };
    Why why;
    std::string path;  // the file or folder at fault
};
std::optional<UnsafeLocation> unsafe_capability_location(const std::string& program);

}  // namespace vantrel

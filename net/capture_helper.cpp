/*
 * Runs the capture helper as a child process and turns what it reports into state its owner can
 * query. start() makes one pipe for packets and one for status, then launches the child. From then
 * on read_status() drains the status pipe and cuts it into lines for parse_line(), which notes the
 * device and the first failure and passes drop counts to the callback. finish() closes the packet
 * pipe, reads status until the channel closes or time runs out, and reaps the child. Separately, a
 * file's path is walked up to / to judge whether a capability may lie there.
 */
#include "capture_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vantrel {

namespace {

// Bytes of a line beyond this are dropped until its newline, so a line that never ends cannot grow
// pending_ without limit.
constexpr std::size_t kLongestStatusLine = 4096;

}  // namespace

CaptureHelper::~CaptureHelper()
{
    if (child_.running())
        finish({}, true, 1000);
}

bool CaptureHelper::start(const std::string& program, const std::string& device, const std::string& filter)
{
    // Local, so this process's copies of the write ends close on return. Were one kept open, the
    // pipes would not report end of file when the helper ends.
    UniqueFd stream_write, status_write;
    if (!open_pipe(stream_, stream_write) || !open_pipe(status_, status_write)) {
        failure_ = Failure::cannot_run;
        error_number_ = errno;
        reason_ = std::strerror(errno);
        return false;
    }
    // read_status() reads until EAGAIN; on a blocking pipe its last read would wait for the
    // helper.
    fcntl(status_.get(), F_SETFL, O_NONBLOCK);

    ChildProcess::Launch launch;
    launch.argv = {program};
    if (!device.empty())
        launch.argv.insert(launch.argv.end(), {"-i", device});
    if (!filter.empty())
        launch.argv.insert(launch.argv.end(), {"-f", filter});
    launch.argv.insert(launch.argv.end(), {"--status-fd", std::to_string(kStatusFd)});
    // An empty environment, standard input on /dev/null, and nothing else of this process: not
    // even its working directory (a folder the helper held would keep its file system busy).
    launch.descriptors = {{STDOUT_FILENO, stream_write.get()}, {kStatusFd, status_write.get()}};
    launch.working_directory = "/";
    if (!child_.start(launch)) {
        failure_ = Failure::cannot_run;
        error_number_ = child_.error_number();
        reason_ = child_.error();
        stream_.reset();
        status_.reset();
        return false;
    }
    interface_ = device;
    return true;
}

void CaptureHelper::parse_line(const std::string& line, const DropsCallback& on_drops)
{
    // "error no_device eth7 is gone" gives the word "error" and the rest "no_device eth7 is gone",
    // split again below into the kind "no_device" and the reason "eth7 is gone".
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (word == "started") {
        interface_ = rest;
    } else if (word == "drops") {
        char* end = nullptr;
        errno = 0;
        const unsigned long long dropped = std::strtoull(rest.c_str(), &end, 10);
        // The number must fill the whole rest: "12x" leaves end on the x, and a value too large
        // sets errno. Either way the line is ignored.
        if (!rest.empty() && errno == 0 && end && *end == '\0' && on_drops)
            on_drops(dropped);
    } else if (word == "error" && failure_ == Failure::none) {
        const std::size_t gap = rest.find(' ');
        const std::string kind = rest.substr(0, gap);
        reason_ = gap == std::string::npos ? std::string() : rest.substr(gap + 1);
        failure_ = kind == "no_permission" ? Failure::no_permission
            : kind == "no_device"          ? Failure::no_device
            : kind == "stopped"            ? Failure::stopped
            : kind == "bad_filter"         ? Failure::bad_filter
                                           : Failure::failed;
    }
    // Anything else is not ours to act on.
}

bool CaptureHelper::read_status(const DropsCallback& on_drops)
{
    if (!status_)
        return false;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(status_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        // End of file or a real error: a last line without its newline is still parsed before the
        // channel is closed.
        if (n <= 0) {
            if (!pending_.empty())
                parse_line(std::exchange(pending_, {}), on_drops);
            status_.reset();
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                parse_line(std::exchange(pending_, {}), on_drops);
            } else if (pending_.size() < kLongestStatusLine) {
                pending_.push_back(buffer[i]);
            }
        }
    }
}

void CaptureHelper::finish(const DropsCallback& on_drops, bool terminate, int timeout_ms)
{
    stream_.reset();  // a helper blocked writing to us sees its reader gone
    if (terminate)
        child_.signal(SIGTERM);
    // The channel closes when the helper ends: read what it still had to say.
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole loop, so a helper that keeps sending lines cannot extend the
    // wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (status_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd readable{status_.get(), POLLIN, 0};
        // After a signal the read below finds either data or EAGAIN, and the loop computes the
        // time left afresh.
        if (poll(&readable, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        read_status(on_drops);
    }
    status_.reset();
    if (!child_.wait(timeout_ms))
        child_.end(0);
}

std::optional<UnsafeLocation> unsafe_capability_location(const std::string& program)
{
    using Why = UnsafeLocation::Why;
    char resolved[PATH_MAX];
    // With symbolic links resolved, the walk below climbs the folders that really hold the file,
    // not those of a link to it.
    if (!realpath(program.c_str(), resolved))
        return UnsafeLocation{Why::missing, program};
    std::string path = resolved;
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        return UnsafeLocation{Why::missing, path};
    if (!S_ISREG(file.st_mode))
        return UnsafeLocation{Why::not_a_file, path};
    for (;;) {
        struct stat entry {};
        if (stat(path.c_str(), &entry) != 0)
            return UnsafeLocation{Why::missing, path};
        if (entry.st_uid != 0)
            return UnsafeLocation{Why::not_roots, path};
        // The sticky bit makes no difference here: a folder of mode 1777 is refused too.
        if (entry.st_mode & (S_IWGRP | S_IWOTH))
            return UnsafeLocation{Why::writable_by_others, path};
        if (path == "/")
            return std::nullopt;
        // /usr/bin/x is followed by /usr/bin, /usr and /. For /usr the slash is at 0, where substr
        // would give an empty path instead of the root.
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

}  // namespace vantrel

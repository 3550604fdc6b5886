#include "capture_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace vantrel {

namespace {

constexpr std::size_t kLongestStatusLine = 4096;

// A pipe whose two ends are close-on-exec and above the standard descriptors and the status
// descriptor, so that placing them in the child never overwrites one with the other.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    UniqueFd r(fds[0]), w(fds[1]);
    read_end.reset(fcntl(r.get(), F_DUPFD_CLOEXEC, 10));
    write_end.reset(fcntl(w.get(), F_DUPFD_CLOEXEC, 10));
    return read_end && write_end;
}

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

CaptureHelper::~CaptureHelper()
{
    if (pid_ > 0)
        finish({}, true, 1000);
}

bool CaptureHelper::start(const std::string& program, const std::string& device, const std::string& filter)
{
    if (program.empty() || program.front() != '/') {
        failure_ = Failure::cannot_run;
        error_number_ = ENOENT;
        reason_ = "not an absolute path: " + program;
        return false;
    }
    UniqueFd stream_write, status_write;
    if (!make_pipe(stream_, stream_write) || !make_pipe(status_, status_write)) {
        failure_ = Failure::cannot_run;
        error_number_ = errno;
        reason_ = std::strerror(errno);
        return false;
    }
    fcntl(status_.get(), F_SETFL, O_NONBLOCK);

    SpawnActions file;
    posix_spawn_file_actions_addopen(&file.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&file.actions, stream_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&file.actions, status_write.get(), kStatusFd);
    // Nothing else of this process reaches the helper, whether marked close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&file.actions, kStatusFd + 1);

    // The child starts with no signal blocked and the signals that end it at their defaults.
    SpawnAttributes attr;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr.attributes, &none);
    posix_spawnattr_setsigdefault(&attr.attributes, &defaults);
    posix_spawnattr_setflags(&attr.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string status_arg = std::to_string(kStatusFd);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    if (!device.empty()) {
        argv.push_back(const_cast<char*>("-i"));
        argv.push_back(const_cast<char*>(device.c_str()));
    }
    if (!filter.empty()) {
        argv.push_back(const_cast<char*>("-f"));
        argv.push_back(const_cast<char*>(filter.c_str()));
    }
    argv.push_back(const_cast<char*>("--status-fd"));
    argv.push_back(const_cast<char*>(status_arg.c_str()));
    argv.push_back(nullptr);
    char* empty_environment[] = {nullptr};

    const int rc = posix_spawn(&pid_, program.c_str(), &file.actions, &attr.attributes, argv.data(),
                               empty_environment);
    if (rc != 0) {
        pid_ = -1;
        failure_ = Failure::cannot_run;
        error_number_ = rc;
        reason_ = program + ": " + std::strerror(rc);
        stream_.reset();
        status_.reset();
        return false;
    }
    interface_ = device;
    return true;
}

void CaptureHelper::parse_line(const std::string& line, const DropsCallback& on_drops)
{
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (word == "started") {
        interface_ = rest;
    } else if (word == "drops") {
        char* end = nullptr;
        errno = 0;
        const unsigned long long dropped = std::strtoull(rest.c_str(), &end, 10);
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

bool CaptureHelper::reap(int timeout_ms)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            if (done == pid_) {
                exit_description_ = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                    : WIFSIGNALED(status)             ? "signal " + std::to_string(WTERMSIG(status))
                                                      : "ended";
            } else {
                exit_description_ = "ended";
            }
            pid_ = -1;
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        if (exited) {
            pollfd wait_for{exited.get(), POLLIN, 0};
            poll(&wait_for, 1, static_cast<int>(left));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
        }
    }
}

void CaptureHelper::finish(const DropsCallback& on_drops, bool terminate, int timeout_ms)
{
    stream_.reset();  // a helper blocked writing to us sees its reader gone
    if (pid_ > 0 && terminate)
        kill(pid_, SIGTERM);
    // The channel closes when the helper ends: read what it still had to say.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (status_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd readable{status_.get(), POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        read_status(on_drops);
    }
    status_.reset();
    if (pid_ > 0 && !reap(timeout_ms)) {
        kill(pid_, SIGKILL);
        reap(60000);
    }
}

std::optional<UnsafeLocation> unsafe_capability_location(const std::string& program)
{
    using Why = UnsafeLocation::Why;
    char resolved[PATH_MAX];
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
        if (entry.st_mode & (S_IWGRP | S_IWOTH))
            return UnsafeLocation{Why::writable_by_others, path};
        if (path == "/")
            return std::nullopt;
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

}  // namespace vantrel

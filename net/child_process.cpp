/*
 * Runs a program through fork and execve and keeps track of it until it is reaped. start()
 * prepares descriptors, arguments and a report pipe before forking, then blocks until the child
 * either execs or sends back an errno. From then on pid_ is the shared state: positive means a
 * child not yet reaped, and wait() sets it back to -1 when it collects the exit status. end()
 * combines signal() and wait(), and the destructor relies on it.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

namespace vantrel {

namespace {

// Descriptors handed to the child are first moved this high, so that placing one at its number
// in the child never overwrites another still to be placed.
constexpr int kAboveTheChildsNumbers = 10;

UniqueFd high_copy(int fd)
{
    return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, kAboveTheChildsNumbers));
}

}  // namespace

bool open_pipe(UniqueFd& read_end, UniqueFd& write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

std::vector<std::string> ChildProcess::this_environment()
{
    std::vector<std::string> entries;
    // environ may itself be null, for instance after clearenv(), hence the first test; the array
    // ends with a null pointer.
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

ChildProcess::~ChildProcess()
{
    if (running())
        end(1000);
}

bool ChildProcess::start(const Launch& launch)
{
    const auto fail = [this](const std::string& what, int number) {
        error_number_ = number;
        error_ = what + ": " + std::strerror(number);
        return false;
    };
    if (running())
        return fail("already running", EBUSY);
    if (launch.argv.empty() || launch.argv.front().empty() || launch.argv.front().front() != '/')
        return fail("not an absolute path: " + (launch.argv.empty() ? std::string() : launch.argv.front()), ENOENT);

    // Everything the child needs is made before fork: after it, only calls that are safe in a
    // copy of a threaded process.
    std::vector<UniqueFd> sources;
    // The high copies are borrowed from `sources`, which must stay alive until after the fork.
    std::vector<std::pair<int, int>> placed;  // {child number, high copy}
    bool input_given = false;
    int highest = STDERR_FILENO;
    for (const auto& [number, fd] : launch.descriptors) {
        // Only 0 to 9 are accepted: 10 or more could be the number of a high copy still waiting to
        // be placed.
        if (number < 0 || number >= kAboveTheChildsNumbers)
            return fail("descriptor number " + std::to_string(number), EINVAL);
        UniqueFd copy = high_copy(fd);
        if (!copy)
            return fail("fcntl", errno);
        placed.emplace_back(number, copy.get());
        sources.push_back(std::move(copy));
        input_given = input_given || number == STDIN_FILENO;
        highest = std::max(highest, number);
    }
    if (!input_given) {
        UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        UniqueFd copy = null ? high_copy(null.get()) : UniqueFd();
        if (!copy)
            return fail("/dev/null", errno);
        placed.emplace_back(STDIN_FILENO, copy.get());
        sources.push_back(std::move(copy));
    }
    // The child reports here why exec failed; a successful exec closes it.
    UniqueFd report_read, report_write_low;
    if (!open_pipe(report_read, report_write_low))
        return fail("pipe", errno);
    // The pipe may have landed on a low number, say 4, which dup2 in the child would overwrite if
    // 4 is also a requested number.
    UniqueFd report_write = high_copy(report_write_low.get());
    report_write_low.reset();
    if (!report_write)
        return fail("fcntl", errno);

    // These pointers borrow from `launch`, and the arrays are filled here because push_back
    // allocates.
    std::vector<char*> argv;
    for (const std::string& arg : launch.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : launch.environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const bool end_with_parent = launch.end_with_parent_thread;
    const char* directory = launch.working_directory.empty() ? nullptr : launch.working_directory.c_str();
    const pid_t parent = getpid();
    const int report_fd = report_write.get();

    const pid_t pid = fork();
    if (pid < 0)
        return fail("fork", errno);
    if (pid == 0) {
        if (end_with_parent) {
            // The signal is sent only for a parent that ends after this call, so the getppid check
            // catches one that was gone before it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
        }
        // No signal blocked, and the ones that end a program at their defaults.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored signal stays ignored across execve, unlike a handled one, so it has to be
        // reset here.
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (const int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
            sigaction(number, &default_action, nullptr);
        int error_number = 0;
        for (const auto& [number, fd] : placed) {
            // dup2 clears close-on-exec on the new number, so it survives execve. The two numbers
            // always differ (10 or more against 9 or less); with equal ones dup2 would leave the
            // flag set.
            if (dup2(fd, number) < 0) {
                error_number = errno;
                break;
            }
        }
        if (error_number == 0 && directory && chdir(directory) != 0)
            error_number = errno;
        // report_fd is spared to carry a failure of execve. With highest 2 and report_fd 12, 3 to
        // 11 and 13 upwards are closed; with 9 and 10 there is nothing in between.
        if (error_number == 0) {
            // Nothing else of this process reaches the child, close-on-exec or not.
            if (report_fd > highest + 1)
                close_range(static_cast<unsigned>(highest + 1), static_cast<unsigned>(report_fd - 1), 0);
            close_range(static_cast<unsigned>(report_fd + 1), UINT_MAX, 0);
            execve(argv[0], argv.data(), envp.data());
            error_number = errno;
        }
        [[maybe_unused]] const ssize_t written = write(report_fd, &error_number, sizeof error_number);
        _exit(127);
    }

    // Must come before the read: while this process holds a write end, the read never sees end of
    // file and would block after a successful exec.
    report_write.reset();
    sources.clear();
    int child_error = 0;
    ssize_t got;
    do {
        got = read(report_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    pid_ = pid;
    // If no pidfd can be had, exited_ stays empty and wait() falls back to short sleeps.
    exited_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    // A whole int is the errno of dup2, chdir or execve; end of file means the pipe closed without
    // a report.
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        wait(60000);
        pid_ = -1;
        return fail(launch.argv.front(), child_error);
    }
    exit_code_ = -1;
    exit_description_.clear();
    return true;
}

void ChildProcess::signal(int number) const noexcept
{
    // The guard matters: kill with -1 would signal every process this one may signal.
    if (pid_ > 0)
        kill(pid_, number);
}

bool ChildProcess::wait(int timeout_ms)
{
    if (pid_ <= 0)
        return true;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        // The status is checked before the deadline, so a timeout of 0 still reaps a child that
        // has ended. An error such as ECHILD also counts as ended, leaving exit_code_ unchanged.
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            if (done == pid_ && WIFEXITED(status)) {
                exit_code_ = WEXITSTATUS(status);
                exit_description_ = "exit status " + std::to_string(exit_code_);
            } else if (done == pid_ && WIFSIGNALED(status)) {
                // SIGKILL, signal 9, gives 137.
                exit_code_ = 128 + WTERMSIG(status);
                exit_description_ = "signal " + std::to_string(WTERMSIG(status));
            } else {
                exit_description_ = "ended";
            }
            pid_ = -1;
            exited_.reset();
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        if (exited_) {
            pollfd ended{exited_.get(), POLLIN, 0};
            // The result is not needed: whether readable, timed out or interrupted, the loop asks
            // waitpid again.
            poll(&ended, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
        }
    }
}

void ChildProcess::end(int grace_ms)
{
    if (pid_ <= 0)
        return;
    signal(SIGTERM);
    // If the child outlasts the second wait too, pid_ stays set and running() remains true.
    if (!wait(grace_ms)) {
        signal(SIGKILL);
        wait(60000);
    }
}

}  // namespace vantrel

#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace vantrel {

// One child process: started from an absolute path with exactly the descriptors and the
// environment it is given, asked to end, and reaped by a deadline. It ends (asked, then forced)
// and is reaped at the latest when this object goes away. Qt-free.
class ChildProcess {
public:
    struct Launch {
        std::vector<std::string> argv;  // the program (an absolute path, never looked up) and its arguments
        // "NAME=value" entries; nothing else of this process's environment reaches the child.
        std::vector<std::string> environment;
        // Descriptors of this process placed at the given numbers in the child. Nothing else is
        // passed on; standard input reads /dev/null unless given here.
        std::vector<std::pair<int, int>> descriptors;  // {child number, descriptor here}
        // Where it starts; empty: this process's working directory.
        std::string working_directory;
        // The child is sent SIGTERM when the thread that started it ends (the kernel drops this
        // for a program that gains privileges when it starts).
        bool end_with_parent_thread = false;
    };

    // This process's own environment, for a child that needs what the user set (ssh's agent, home).
    static std::vector<std::string> this_environment();

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts it; false with the reason in error() and error_number() when it could not be run
    // (the program is missing, not executable, ...): the failure of exec is reported here.
    bool start(const Launch& launch);

    bool running() const noexcept { return pid_ > 0; }
    pid_t pid() const noexcept { return pid_; }
    void signal(int number) const noexcept;

    // Waits at most `timeout_ms` for it to end; true once it has ended and been reaped.
    bool wait(int timeout_ms);
    // Asks it to end (SIGTERM), waits at most `grace_ms`, then forces it (SIGKILL) and reaps it.
    void end(int grace_ms);

    // Once reaped: its exit status, or 128 + the signal that ended it; -1 before.
    int exit_code() const noexcept { return exit_code_; }
    // How it ended ("exit status 1", "signal 9"); empty while it runs.
    const std::string& exit_description() const noexcept { return exit_description_; }

    const std::string& error() const noexcept { return error_; }
    int error_number() const noexcept { return error_number_; }

private:
    pid_t pid_ = -1;
    UniqueFd exited_;  // a pidfd, readable once the child has ended
    int exit_code_ = -1;
    std::string exit_description_;
    std::string error_;
    int error_number_ = 0;
};

// A pipe, both ends close-on-exec; false (errno set) when none could be made.
bool open_pipe(UniqueFd& read_end, UniqueFd& write_end);

}  // namespace vantrel

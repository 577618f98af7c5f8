#pragma once
// A helper process for tests (a fake service, a sound server, an X server),
// ended when the object goes away, and also when the test process dies.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorrelin::testing {

class ChildProcess {
public:
    // Starts argv[0] (searched on PATH) in a process group of its own, with
    // its standard input and output on pipes and its standard error kept
    // aside (error_output()) and copied to the test's own when the object
    // goes away. The child does not inherit the variables in `unset_environment`.
    //
    // The child gets SIGKILL when the thread that started it ends: start it on
    // the test's own thread (GoogleTest runs every test on the main thread),
    // never on a worker that finishes before the child should.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& unset_environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // One line of the child's standard output without its line end; throws
    // std::runtime_error when none comes within `timeout` or the pipe closes.
    // The message says how the child ended and what it wrote to standard error.
    std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Closes the child's standard input, so that it reads end of file.
    void close_input();

    // The exit status as waitpid reports it, once the child has ended;
    // none when it still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

    // Sends SIGTERM to the child's group, then SIGKILL after a grace period,
    // and reaps the child. Returns its exit status as waitpid reports it.
    int terminate();

    // The last few kilobytes the child wrote to its standard error.
    std::string error_output() const;
    // `what`, followed by the child's command, whether and how it ended,
    // and its standard error: a failure message that explains itself.
    std::runtime_error failure(const std::string& what);

    pid_t pid() const { return pid_; }

private:
    std::string command_;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;  // set once reaped
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;  // a memory file the child writes and we read back
    std::string pending_;
};

}  // namespace vorrelin::testing

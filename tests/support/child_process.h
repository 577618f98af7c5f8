#pragma once
// A helper process for tests (a fake service, a sound feeder), ended when the
// object goes away.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vorrelin::testing {

class ChildProcess {
public:
    // Starts argv[0] (searched on PATH) with its standard output on a pipe that
    // read_line() reads; standard error goes to the test's own.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // One line of the child's standard output without its line end; throws
    // std::runtime_error when none comes within `timeout` or the pipe closes.
    std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Sends SIGTERM, then SIGKILL after a grace period, and reaps the child.
    // Returns its exit status as waitpid reports it.
    int terminate();

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string pending_;
};

}  // namespace vorrelin::testing

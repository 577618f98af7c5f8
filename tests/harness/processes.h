#pragma once
// Processes a whole-program test starts and watches: the program itself, the
// tools that drive it, and what /proc says about any of them.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorrelin::testing {

// Runs argv (argv[0] searched on PATH) to its end and returns its exit status;
// throws when it does not end within `timeout` (it is killed then).
int run_to_end(const std::vector<std::string>& argv,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// User plus system CPU time the process has used so far, in seconds.
double cpu_seconds(pid_t pid);
// Its resident memory (VmRSS), in bytes.
long resident_bytes(pid_t pid);

// Changes to this process's environment for a child: a value to set, or none
// to remove the variable.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A program started with this process's environment and `changes`, killed and
// reaped when the object goes unless it has ended before.
class StartedProgram {
public:
    StartedProgram(const std::vector<std::string>& argv, const EnvironmentChanges& changes);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    pid_t pid() const { return pid_; }
    // Just before the process was created.
    std::chrono::steady_clock::time_point started() const { return started_; }
    // The exit status (128 + signal when killed), or none while it still runs
    // after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // When wait() saw it end.
    std::chrono::steady_clock::time_point ended() const { return ended_; }

private:
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point ended_;
};

// The vorrelin binary of this build.
std::string program_path();

}  // namespace vorrelin::testing

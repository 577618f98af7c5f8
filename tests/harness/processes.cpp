/*
 * Starts child processes and follows them by polling. run_to_end() and StartedProgram go through
 * the same steps: environment_with() builds the environment, spawn() creates the process,
 * wait_for() polls for its end and decodes the status. The first does so in one call and kills a
 * late child; the second keeps the pid between calls and gives it up once the end is seen. The two
 * measuring functions parse text from /proc instead, so they need a process that has not been
 * reaped.
 */
#include "tests/harness/processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vorrelin::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environment_with(const EnvironmentChanges& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool changed = false;
        // The "=" belongs to the comparison: a change to "PATH" must not drop "PATH_EXTRA=...".
        for (const auto& [name, value] : changes) changed = changed || text.rfind(name + "=", 0) == 0;
        if (!changed) result.push_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (value) result.push_back(name + "=" + *value);
    }
    return result;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    if (argv.empty()) throw std::invalid_argument("no program to start");
    // posix_spawnp wants arrays of plain char pointers closed by a null. They point into the
    // caller's strings, which outlive the call.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

int decoded(int status) {
    // Follows the shell's convention: exit code 3 stays 3, death by SIGKILL (9) becomes 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The exit status once `pid` has ended, or none after `timeout`.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs. A match also reaps it, so the pid must not be
        // used afterwards. Looking comes before the deadline check, so even a zero timeout gets
        // one look.
        if (waitpid(pid, &status, WNOHANG) == pid) return decoded(status);
        if (Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int run_to_end(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    const pid_t pid = spawn(argv, environment_with({}));
    if (const auto status = wait_for(pid, timeout)) return *status;
    kill(pid, SIGKILL);
    // Collects the killed child, which would otherwise stay behind as a zombie.
    waitpid(pid, nullptr, 0);
    throw std::runtime_error(argv[0] + " did not end in time");
}

double cpu_seconds(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold blanks; the fields after it are plain.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long user_ticks = 0;
    long system_ticks = 0;
    // Counting starts at 3 because pid and command name were cut off. Fields 14 and 15 are user
    // and system time in clock ticks: 250 and 50 at 100 ticks a second give 3.0.
    for (int number = 3; fields >> field; ++number) {
        if (number == 14) user_ticks = std::stol(field);
        if (number == 15) {
            system_ticks = std::stol(field);
            break;
        }
    }
    return static_cast<double>(user_ticks + system_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long resident_bytes(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // The kernel reports kB: "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152. std::stol skips
        // the blanks and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    }
    throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

StartedProgram::StartedProgram(const std::vector<std::string>& argv, const EnvironmentChanges& changes) {
    const auto environment = environment_with(changes);
    started_ = Clock::now();
    pid_ = spawn(argv, environment);
}

StartedProgram::~StartedProgram() {
    // wait() sets pid_ to -1 once it has reaped the child, so no signal goes to a number the
    // system may have given to another process.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> StartedProgram::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) throw std::logic_error("the program has already been waited for");
    const auto status = wait_for(pid_, timeout);
    // A timeout leaves pid_ alone and wait() may be called again; after a status has been
    // returned, another call throws.
    if (status) {
        ended_ = Clock::now();
        pid_ = -1;
    }
    return status;
}

std::string program_path() {
    return VORRELIN_PROGRAM;
}

}  // namespace vorrelin::testing

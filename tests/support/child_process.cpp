/*
 * Starts a helper program with fork and exec, talks to it over pipes and ends it together with its
 * process group. The constructor prepares arguments, environment and descriptors before the fork;
 * become_child then wires them up and execs. read_line polls the output pipe and keeps surplus
 * bytes in pending_, while standard error gathers in a memory file that failure() quotes.
 * exit_status_ records the end: once it is set the child has been reaped, and pid_ must not be
 * signalled or waited for again.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

extern char** environ;

namespace vorrelin::testing {
namespace {

constexpr std::size_t error_tail_bytes = 8192;
constexpr std::size_t command_shown_bytes = 300;

std::string joined(const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& arg : argv) {
        if (!command.empty()) command += ' ';
        command += arg;
    }
    if (command.size() > command_shown_bytes) command = command.substr(0, command_shown_bytes) + "...";
    return command;
}

// The '=' test keeps a longer name that starts the same: dropping "HOME" removes "HOME=/root" but
// not "HOMEPAGE=x". A match of name.size() characters also proves that entry[name.size()] exists.
bool dropped(const char* entry, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') return true;
    }
    return false;
}

// Takes the raw wait status, not an exit code: after exit 3 the value is 768, which the macros
// turn back into 3.
std::string describe(const std::optional<int>& status) {
    if (!status) return "it is still running";
    if (WIFEXITED(*status)) return "it exited with status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) {
        const int signal_number = WTERMSIG(*status);
        const char* name = sigdescr_np(signal_number);
        return "it was killed by signal " + std::to_string(signal_number) + " (" + (name ? name : "?") + ")";
    }
    return "it ended with wait status " + std::to_string(*status);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_child(pid_t parent, int stdin_fd, int stdout_fd, int stderr_fd, char* const* args,
                               char* const* envp) {
    // Dies with the thread that started it, so a killed test leaves nothing
    // behind; the check closes the gap before the request took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    // Signal state as a fresh process has it: the test may block or ignore
    // some (SIGPIPE), and a blocked SIGTERM would outlast terminate()'s grace.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (const int signal_number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies dup2 makes lack the close-on-exec flag, so they outlive the exec while the
    // originals, all opened with it, close by themselves.
    if (dup2(stdin_fd, STDIN_FILENO) < 0 || dup2(stdout_fd, STDOUT_FILENO) < 0 ||
        dup2(stderr_fd, STDERR_FILENO) < 0)
        _exit(127);
    // Returns only when the program could not be started. The parent then learns of it as a closed
    // output and exit status 127.
    execvpe(args[0], args, envp);
    _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& unset_environment)
    : command_(joined(argv)) {
    if (argv.empty()) throw std::invalid_argument("no program to start");
    // These arrays point into argv's strings and environ rather than copying them. They are built
    // before the fork because the child must not allocate.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!dropped(*entry, unset_environment)) envp.push_back(*entry);
    }
    envp.push_back(nullptr);

    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    const auto close_all = [&] {
        for (const int fd : {input[0], input[1], output[0], output[1], stderr_fd_})
            if (fd >= 0) close(fd);
    };
    // A file rather than a pipe: a helper that writes a lot here cannot block on a reader that
    // never comes.
    stderr_fd_ = memfd_create("helper-stderr", MFD_CLOEXEC);
    if (stderr_fd_ < 0 || pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        // The destructor does not run when a constructor throws, so the failing paths close the
        // descriptors themselves; those still at -1 are skipped.
        close_all();
        throw std::runtime_error("cannot make the pipes for " + command_);
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        close_all();
        throw std::runtime_error("fork failed for " + command_);
    }
    if (pid_ == 0) become_child(parent, input[0], output[1], stderr_fd_, args.data(), envp.data());
    // Also here, so that a terminate() right away finds the group in place.
    setpgid(pid_, pid_);
    // The child's ends must close here: while the parent held output[1], read_line would never see
    // end of file.
    close(input[0]);
    close(output[1]);
    stdin_fd_ = input[1];
    stdout_fd_ = output[0];
}

ChildProcess::~ChildProcess() {
    // The child is ended first, so that the copy below includes its last messages.
    terminate();
    close_input();
    if (stdout_fd_ >= 0) close(stdout_fd_);
    const std::string errors = error_output();
    if (!errors.empty()) {
        std::cerr << "[standard error of " << command_ << "]\n"
                  << errors << (errors.back() == '\n' ? "" : "\n") << "[end of it]" << std::endl;
    }
    if (stderr_fd_ >= 0) close(stderr_fd_);
}

std::string ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked at before the clock, so a line already received is returned even with no time
        // left. With "a\nb" pending, "a" is returned and "b" waits for the rest of its line; if
        // the pipe closes first, "b" is not returned.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative value from poll, which would take it as no time limit.
        if (left.count() <= 0)
            throw failure("no line from the helper process within " + std::to_string(timeout.count()) +
                          " ms");
        pollfd fd{stdout_fd_, POLLIN, 0};
        // Time out and interruption by a signal both go back to the deadline check above.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(stdout_fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw failure("the helper process closed its output");
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

void ChildProcess::close_input() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    if (exit_status_ || pid_ <= 0) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked at without reaping: while the child is a zombie its group
        // id cannot be reused, so what is left of the group can be ended.
        siginfo_t info{};
        // With WNOHANG the call also succeeds when nothing has ended; si_pid then stays 0, which
        // is why it is compared.
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            kill(-pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            exit_status_ = status;
            return exit_status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ChildProcess::terminate() {
    if (pid_ <= 0) return 0;
    if (!exit_status_) {
        // The second signal reaches the child itself even if it is not in the group named after
        // it.
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        if (!wait_for_exit(std::chrono::seconds(5))) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            exit_status_ = status;
        }
    }
    // Set on every path here: earlier, by wait_for_exit, or after the SIGKILL.
    return *exit_status_;
}

std::string ChildProcess::error_output() const {
    struct stat info {};
    if (stderr_fd_ < 0 || fstat(stderr_fd_, &info) != 0 || info.st_size <= 0) return "";
    const auto size = static_cast<std::size_t>(info.st_size);
    const std::size_t from = size > error_tail_bytes ? size - error_tail_bytes : 0;
    std::string text(size - from, '\0');
    // The child shares this descriptor's file offset, so pread is used: read or lseek would move
    // the place where the child writes next. For 10000 bytes the text starts at 1808 and gets
    // "..." in front.
    const ssize_t got = pread(stderr_fd_, text.data(), text.size(), static_cast<off_t>(from));
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return from > 0 ? "..." + text : text;
}

std::runtime_error ChildProcess::failure(const std::string& what) {
    // A child that closed its output is usually on its way out: give it a
    // moment, so that the message can say how it ended.
    const auto status = wait_for_exit(std::chrono::seconds(2));
    const std::string errors = error_output();
    return std::runtime_error(what + "\n  command: " + command_ + "\n  " + describe(status) +
                              "\n  its standard error: " + (errors.empty() ? "(nothing)" : "\n" + errors));
}

}  // namespace vorrelin::testing

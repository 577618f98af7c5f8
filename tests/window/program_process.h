#pragma once
// The real program under X, for tests: a display of the test's own, the
// program started with a chosen environment, and its window found as the
// window manager would find it. VORRELIN_PROGRAM names the binary.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

extern char** environ;

namespace vorrelin::testing {

// An X display of the test's own, so that no window of a test running beside
// it is mistaken for ours and keyboard focus is not fought over.
class PrivateDisplay {
public:
    PrivateDisplay()
        : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}),
          name_(":" + server_.read_line()) {}
    const std::string& name() const { return name_; }

private:
    ChildProcess server_;
    std::string name_;
};

// Points DISPLAY somewhere else for the span of a test.
class DisplayOverride {
public:
    explicit DisplayOverride(const std::string& display) {
        if (const char* old = std::getenv("DISPLAY")) old_ = old;
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayOverride() {
        if (old_)
            setenv("DISPLAY", old_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> old_;
};

class Program {
public:
    explicit Program(const std::vector<std::string>& unset) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool drop = false;
            for (const auto& name : unset) drop = drop || entry.rfind(name + "=", 0) == 0;
            if (!drop) env.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = VORRELIN_PROGRAM;
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            throw std::runtime_error("cannot start " + path);
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or none when still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

inline const std::vector<std::string> service_variables{"DEEPGRAM_API_KEY", "GEMINI_API_KEY",
                                                        "VORRELIN_SPEECH_URL", "VORRELIN_LLM_URL"};

// The id of the top-level window titled `title` on `display`, as the window
// manager sees it.
inline std::optional<unsigned long> find_window(const std::string& display, const std::string& title,
                                                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string command =
            "DISPLAY=" + display + " xdotool search --name '^" + title + "$' 2>/dev/null";
        if (FILE* out = popen(command.c_str(), "r")) {
            char line[64] = {};
            const bool got = fgets(line, sizeof line, out) != nullptr;
            pclose(out);
            if (got) return std::stoul(line);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

}  // namespace vorrelin::testing

#pragma once
// The real program under X, for tests: started with a chosen environment as a
// helper process that dies with the test, and its window found as the window
// manager would find it. VORRELIN_PROGRAM names the binary.

#include <dirent.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/window/private_display.h"

namespace vorrelin::testing {

class Program {
public:
    // Runs without the variables `unset`, with the "NAME=value" entries of
    // `set`, and with its standard output and error into `output_file` when
    // one is given.
    explicit Program(const std::vector<std::string>& unset, const std::vector<std::string>& set = {},
                     const std::string& output_file = "")
        : process_(command(set, output_file), unset) {}
    // Runs with the test's environment and `changes`; an empty value removes the variable.
    explicit Program(const std::map<std::string, std::string>& changes)
        : Program(names_of(changes), entries_of(changes)) {}

    // The exit status, or none when still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto status = process_.wait_for_exit(timeout);
        if (!status) return std::nullopt;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }

    // Names of the program's threads.
    std::vector<std::string> threads() const {
        std::vector<std::string> names;
        const std::string dir = "/proc/" + std::to_string(process_.pid()) + "/task";
        if (DIR* tasks = opendir(dir.c_str())) {
            while (const dirent* entry = readdir(tasks)) {
                if (entry->d_name[0] == '.') continue;
                std::ifstream comm(dir + "/" + entry->d_name + "/comm");
                std::string name;
                if (std::getline(comm, name)) names.push_back(name);
            }
            closedir(tasks);
        }
        return names;
    }

private:
    static std::vector<std::string> command(const std::vector<std::string>& set, const std::string& output_file) {
        std::vector<std::string> argv;
        if (!output_file.empty())
            argv = {"/bin/sh", "-c", "exec env \"$@\" >\"$0\" 2>&1", output_file};
        else if (!set.empty())
            argv = {"env"};
        argv.insert(argv.end(), set.begin(), set.end());
        argv.push_back(VORRELIN_PROGRAM);
        return argv;
    }
    static std::vector<std::string> names_of(const std::map<std::string, std::string>& changes) {
        std::vector<std::string> names;
        for (const auto& [name, value] : changes) names.push_back(name);
        return names;
    }
    static std::vector<std::string> entries_of(const std::map<std::string, std::string>& changes) {
        std::vector<std::string> entries;
        for (const auto& [name, value] : changes)
            if (!value.empty()) entries.push_back(name + "=" + value);
        return entries;
    }

    ChildProcess process_;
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

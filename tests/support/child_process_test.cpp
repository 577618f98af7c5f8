// The helper processes of the tests: failures that explain themselves, and
// nothing left running once a test is over, however it ended.

#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;

// The start time of process `pid` (field 22 of /proc/PID/stat) while it is
// alive and no zombie; none otherwise. Tells a process apart from a later one
// that got the same number.
std::optional<unsigned long long> live_start_time(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) return std::nullopt;
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X") return std::nullopt;
    std::string skipped;
    for (int field = 4; field < 22; ++field) fields >> skipped;
    unsigned long long start = 0;
    fields >> start;
    return start;
}

// Waits until the process that had `start` as its start time is gone.
bool gone_within(pid_t pid, unsigned long long start, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (live_start_time(pid) == start) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);  // leave nothing behind, whatever the outcome
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct FailureCase {
    std::string name;
    std::string script;  // for sh -c; its standard error is computed, so not in the command line
    std::chrono::milliseconds wait;
    std::vector<std::string> message_holds;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class FailureMessage : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureMessage, SaysHowTheHelperEndedAndWhatItWroteToStandardError) {
    const FailureCase& c = GetParam();
    ChildProcess child({"sh", "-c", c.script});
    try {
        child.read_line(c.wait);
        FAIL() << "a line came";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        for (const auto& part : c.message_holds) EXPECT_NE(message.find(part), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureMessage,
                         ::testing::Values(FailureCase{"ClosedOutput",
                                                       "echo \"certificate error $((40 + 2))\" >&2; exit 3",
                                                       60s,
                                                       {"the helper process closed its output", "sh -c",
                                                        "certificate error 42", "exited with status 3"}},
                                           FailureCase{
                                               "Killed",
                                               "echo \"going $((6 * 7))\" >&2; kill -9 $$",
                                               60s,
                                               {"closed its output", "going 42", "killed by signal 9"}},
                                           FailureCase{"NoLineInTime",
                                                       "echo \"starting $((5 * 5))\" >&2; exec sleep 1000",
                                                       300ms,
                                                       {"no line from the helper process within 300 ms",
                                                        "starting 25", "still running"}}),
                         [](const auto& test) { return test.param.name; });

TEST(ChildProcessTest, ClosingTheInputGivesTheChildEndOfFile) {
    ChildProcess child({"sh", "-c", "cat >/dev/null; echo input ended"});
    child.close_input();
    EXPECT_EQ(child.read_line(), "input ended");
}

TEST(ChildProcessTest, TerminateEndsWhatTheChildStartedToo) {
    ChildProcess shell({"sh", "-c", "sleep 1000 & echo $!; wait"});
    const pid_t sleeper = std::stoi(shell.read_line());
    const auto start = live_start_time(sleeper);
    ASSERT_TRUE(start);
    shell.terminate();
    EXPECT_TRUE(gone_within(sleeper, *start, 20s));
}

// As when a test is killed (a crash, ctest's time limit): its helper goes too.
TEST(ChildProcessTest, TheChildEndsWhenTheProcessThatStartedItDies) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        close(report[0]);
        try {
            ChildProcess helper({"sleep", "1000"});
            const pid_t pid = helper.pid();
            if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(1);
            for (;;) pause();
        } catch (...) {
        }
        _exit(1);
    }
    close(report[1]);
    pid_t helper = 0;
    const bool reported = read(report[0], &helper, sizeof helper) == sizeof helper;
    close(report[0]);
    const auto start = reported ? live_start_time(helper) : std::nullopt;
    kill(starter, SIGKILL);
    waitpid(starter, nullptr, 0);
    ASSERT_TRUE(start) << "the starter did not start its helper";
    EXPECT_TRUE(gone_within(helper, *start, 20s));
}

}  // namespace
}  // namespace vorrelin::testing

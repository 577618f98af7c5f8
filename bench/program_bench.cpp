// Figures of the whole program as a user runs it: the real vorrelin binary
// under Xvfb with a private sound server (speakers kept running by a 20 ms
// stream, a microphone fed at the pace of real time) and the fakes of both
// services. Each figure is printed beside a reference measured in the same
// run; nothing here passes or fails.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/main_window.h"
#include "tests/harness/processes.h"
#include "tests/harness/program_rig.h"

// POSIX leaves this declaration to the program; it lets parec inherit this process's environment.
extern char** environ;

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto cpu_window = 30s;
constexpr auto memory_after = 60s;
constexpr int bursts = 5;
constexpr int loud = 8000;  // peak of a chunk that counts as sound
// Well above `loud`, so that each burst counts as sound for both listeners.
constexpr std::int16_t burst_level = 20000;

// The fake's timestamps are CLOCK_MONOTONIC seconds, which is steady_clock here.
Clock::time_point from_monotonic(double seconds) {
    // The cast goes through duration<double>, which keeps the fraction of a second: 12.5 becomes
    // 12500 ms after the clock's epoch.
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A parec on one source, the reference recorder: its samples are read as they
// come and the moment each sound begins is noted.
class ReferenceRecorder {
public:
    // Starts parec with its output on a pipe, and the reading thread only after the start
    // succeeded. A constructor that throws gets no destructor call, so the failure paths close the
    // descriptors themselves.
    explicit ReferenceRecorder(const std::string& source) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of other programs started by this process; a
        // write end inherited elsewhere would hold back the end of file that read_all() waits for.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on standard output does not carry the close-on-exec flag, so it is the one
        // pipe end that parec keeps.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> argv{
            "parec",        "--device=" + source, "--raw", "--format=s16le", "--rate=16000",
            "--channels=1", "--latency-msec=32"};
        // posix_spawnp wants mutable, null-terminated pointers. They point into the strings of
        // `argv`, which must therefore stay unchanged until the call returns.
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        const int failed = posix_spawnp(&pid_, "parec", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // With this copy open, read() would never report end of file after parec exits, and the
        // destructor's join would hang.
        close(fds[1]);
        if (failed != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot start parec");
        }
        fd_ = fds[0];
        reader_ = std::jthread([this] { read_all(); });
    }
    // The order matters: ending parec closes the last write end, which lets read_all() return, and
    // only then can the join finish. The descriptor is closed last because the thread reads from
    // it until then.
    ~ReferenceRecorder() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        reader_.join();  // the pipe closes with parec
        close(fd_);
    }
    ReferenceRecorder(const ReferenceRecorder&) = delete;
    ReferenceRecorder& operator=(const ReferenceRecorder&) = delete;

    pid_t pid() const { return pid_; }
    // Returns a copy, so callers index a stable snapshot while the thread goes on appending.
    std::vector<Clock::time_point> onsets() const {
        std::lock_guard lock(mutex_);
        return onsets_;
    }

private:
    // Counts samples below `loud` in a row and notes an onset at the first loud one after at least
    // 3200 of them. A wave's own low samples, such as those near a zero crossing, are far fewer
    // and start no second onset. The time noted is that of the read that brought the sample, so it
    // includes parec's buffering.
    void read_all() {
        constexpr long quiet_needed = 3200;  // 200 ms
        // Starting at the full count lets a sound in the very first sample be an onset.
        long quiet = quiet_needed;
        std::int16_t buffer[1024];
        for (;;) {
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0) return;
            const auto now = Clock::now();
            for (ssize_t i = 0; i < got / 2; ++i) {
                if (std::abs(static_cast<int>(buffer[i])) < loud) {
                    ++quiet;
                    continue;
                }
                // The lock is taken only for an onset, not for each sample.
                if (quiet >= quiet_needed) {
                    std::lock_guard lock(mutex_);
                    onsets_.push_back(now);
                }
                quiet = 0;
            }
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> onsets_;
    std::jthread reader_;
};

// The condition is tried before the deadline is looked at, so it runs at least once even with a
// timeout of zero. The 2 ms polling step does not blur the burst figures, which come from
// timestamps noted elsewhere.
template <typename Condition>
void wait_for(const char* what, std::chrono::milliseconds timeout, Condition condition) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) throw std::runtime_error(std::string("timed out waiting for ") + what);
        std::this_thread::sleep_for(2ms);
    }
}

// An event without a connection number reads as -1 and so matches neither connection 0 nor 1.
std::vector<json> on_connection(const std::vector<json>& events, int connection) {
    std::vector<json> found;
    for (const auto& event : events)
        if (event.value("connection", -1) == connection) found.push_back(event);
    return found;
}

// Chunks the fake speech service had received on `connection` by the last audio note.
long chunks_received(const std::vector<json>& events, int connection) {
    // The notes carry a running count, so each overwrites the one before instead of being added;
    // without a note the result is 0.
    long chunks = 0;
    for (const auto& event : events_named(on_connection(events, connection), "audio"))
        chunks = event["chunks"].get<long>();
    return chunks;
}

// Sorts its own copy, so the caller can still print the values in burst order. Five values give
// the third smallest; an even number gives the upper of the two middle ones.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string list(const std::vector<double>& values, int decimals = 0) {
    std::string text;
    for (const double value : values) {
        char item[32];
        std::snprintf(item, sizeof item, "%s%.*f", text.empty() ? "" : " ", decimals, value);
        text += item;
    }
    return text;
}

int run() {
    // The fake gets the same `loud` threshold as read_all() uses, so both listeners judge a burst
    // alike, and one transcript for each burst.
    const json speech_script = {{"audio_summary", true},
                                {"onsets",
                                 {{"peak", loud},
                                  {"quiet_chunks", 10},
                                  {"transcripts", std::vector<std::string>(bursts, "Is that a question?")}}}};
    const json reply = {
        {"candidates", {{{"content", {{"parts", {{{"text", "An answer."}}}}, {"role", "model"}}}}}}};
    ProgramRig rig(speech_script, {{"body", reply.dump()}});
    const SpeakerStream playback(ProgramRig::speakers);

    const std::string wish_script = rig.scratch.path() + "/text.tcl";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before wish starts.
    std::ofstream(wish_script) << "text .t\npack .t\n";
    StartedProgram wish({"wish", wish_script}, {{"DISPLAY", rig.display.name()}});
    StartedProgram& program = rig.start_program();
    const XWindowId top_level = rig.x.wait_for_top_level(MainWindow::title, 60s);
    const auto mapped = Clock::now() - program.started();
    MainWindow window(rig.x, rig.input, top_level);

    wait_for("both sources to stream", 60s, [&] {
        const auto events = rig.speech.events();
        return chunks_received(events, 0) > 32 && chunks_received(events, 1) > 32;
    });
    // Clicked before the bursts, because each of them waits for an answer request.
    window.click(window.auto_answer_box());
    const ReferenceRecorder monitor_reference(std::string(ProgramRig::speakers) + ".monitor");
    const ReferenceRecorder microphone_reference(ProgramRig::microphone);
    std::this_thread::sleep_for(2s);  // past the references' start

    // CPU time is a running total, so each figure is the difference of two readings. The first
    // ones are taken here, after startup, to leave its cost out.
    const double program_cpu_before = cpu_seconds(program.pid());
    const double monitor_cpu_before = cpu_seconds(monitor_reference.pid());
    const double microphone_cpu_before = cpu_seconds(microphone_reference.pid());
    const auto events_before = rig.speech.events();
    const auto window_start = Clock::now();
    std::this_thread::sleep_for(cpu_window);
    // The elapsed time is measured because a sleep may overrun. For example, 0.6 CPU seconds in 30
    // s make 2 % of a core.
    const double seconds = std::chrono::duration<double>(Clock::now() - window_start).count();
    const double program_cpu = (cpu_seconds(program.pid()) - program_cpu_before) / seconds * 100;
    const double monitor_cpu = (cpu_seconds(monitor_reference.pid()) - monitor_cpu_before) / seconds * 100;
    const double microphone_cpu =
        (cpu_seconds(microphone_reference.pid()) - microphone_cpu_before) / seconds * 100;
    const auto events_after = rig.speech.events();
    const double rate_0 =
        static_cast<double>(chunks_received(events_after, 0) - chunks_received(events_before, 0)) / seconds;
    const double rate_1 =
        static_cast<double>(chunks_received(events_after, 1) - chunks_received(events_before, 1)) / seconds;

    // Bursts of a loud square wave into the microphone, each timed from the
    // moment it went into the FIFO to its arrival at the fake speech service
    // and at the reference parec, and each one's transcript to the answer
    // request that it starts.
    std::vector<double> program_onsets, reference_onsets, answer_requests;
    std::vector<std::int16_t> burst(4800);
    // Samples 0 to 15 are -20000, 16 to 31 are 20000, and so on. The magnitude never falls below
    // `loud`, so the burst itself holds no quiet stretch.
    for (std::size_t n = 0; n < burst.size(); ++n) burst[n] = (n / 16) % 2 ? burst_level : -burst_level;
    // Entry k of every list is taken to belong to burst k, so the bursts go one at a time and each
    // is followed through to its answer request before the next.
    for (int k = 0; k < bursts; ++k) {
        rig.microphone_feed().play(burst);
        wait_for("the burst to be fed", 10s,
                 [&] { return rig.microphone_feed().clips_begun().size() > std::size_t(k); });
        const auto fed = rig.microphone_feed().clips_begun().at(static_cast<std::size_t>(k));
        json onset, results;
        wait_for("the fake to hear the burst", 20s, [&] {
            const auto events = rig.speech.events();
            const auto onsets = events_named(events, "onset");
            const auto sent = events_named(events, "results_sent");
            // Both events must be in the same snapshot before either is copied out, so `onset` and
            // `results` are set together.
            if (onsets.size() <= std::size_t(k) || sent.size() <= std::size_t(k)) return false;
            onset = onsets[static_cast<std::size_t>(k)];
            results = sent[static_cast<std::size_t>(k)];
            return true;
        });
        wait_for("parec to hear the burst", 20s,
                 [&] { return microphone_reference.onsets().size() > std::size_t(k); });
        const RecordedRequest request = rig.model.next_request(20s);
        program_onsets.push_back(ms(from_monotonic(onset["t"].get<double>()) - fed));
        reference_onsets.push_back(ms(microphone_reference.onsets().at(static_cast<std::size_t>(k)) - fed));
        // Both times are in seconds, so 12.30 and 12.35 give 50 ms.
        answer_requests.push_back(1000 * (request.received_s - results["t"].get<double>()));
        std::this_thread::sleep_for(1500ms);  // the answer ends; the microphone falls quiet
    }

    // Returns at once if that moment has already passed, so memory is read at this age of the
    // program at the earliest.
    std::this_thread::sleep_until(program.started() + memory_after);
    const double program_mb = static_cast<double>(resident_bytes(program.pid())) / (1 << 20);
    const double wish_mb = static_cast<double>(resident_bytes(wish.pid())) / (1 << 20);

    const auto close_sent = Clock::now();
    rig.x.send_delete_window(top_level);
    const auto status = program.wait(60s);
    if (!status) throw std::runtime_error("the program did not end after the close request");
    // Uses the end time kept by `program` instead of the moment wait() returned.
    const auto closing = program.ended() - close_sent;

    std::printf("whole program: vorrelin under Xvfb, private sound server, fake services over TLS\n");
    std::printf("  start to window mapped                 %7.0f ms\n", ms(mapped));
    std::printf(
        "  CPU over %.0f s, both sources streaming  %7.2f %% of a core   two parec: %.2f %% "
        "(monitor %.2f, microphone %.2f), ratio %.2f\n",
        seconds, program_cpu, monitor_cpu + microphone_cpu, monitor_cpu, microphone_cpu,
        program_cpu / (monitor_cpu + microphone_cpu));
    std::printf("    chunks per second at the fake        %7.2f and %.2f\n", rate_0, rate_1);
    std::printf(
        "  resident memory after %.0f s            %7.1f MB           bare wish with a text widget: "
        "%.1f MB\n",
        std::chrono::duration<double>(memory_after).count(), program_mb, wish_mb);
    // The strings from list() are temporaries that live until the end of this statement, so their
    // c_str() pointers hold throughout the printf.
    std::printf(
        "  microphone onset, median of %d         %7.0f ms           parec on the same source: %.0f ms "
        "(each: %s / %s; from the write into the FIFO, 3 chunks ahead)\n",
        bursts, median(program_onsets), median(reference_onsets), list(program_onsets).c_str(),
        list(reference_onsets).c_str());
    std::printf("  Results to its answer request, median  %7.1f ms           (each: %s)\n",
                median(answer_requests), list(answer_requests, 1).c_str());
    std::printf("  close request to exit, streams open    %7.0f ms           exit status %d\n", ms(closing),
                *status);
    // The figures go out before the destructors of the rig and the recorders run, so a slow
    // shutdown cannot hold them back.
    std::fflush(stdout);
    return 0;
}

}  // namespace
}  // namespace vorrelin::testing

// Catching here guarantees that the stack is unwound, so the destructors stop the parec processes
// after a timeout too; an uncaught exception might end the process without running them.
int main() {
    try {
        return vorrelin::testing::run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "program_bench: %s\n", error.what());
        return 1;
    }
}

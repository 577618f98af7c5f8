/*
 * Runs a private sound server for a test, either a PulseAudio daemon or a PipeWire stack, and
 * plays generated samples into its microphones. The constructor makes a temporary directory and
 * points clients at the server through two environment variables, which the destructor puts back.
 * Modules and defaults are then changed through pactl, while freezing and thawing are signals to
 * the server process. A feeder writes to the FIFO of a microphone, so the microphone has to be
 * added first.
 */
#include "tests/audio/pulse_test_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/audio/pipewire_test_stack.h"

namespace vorrelin::testing {
namespace {

// Room for 8192 samples of 16 bits, which is 16 chunks of the feeder or 512 ms at 16000 Hz.
constexpr int fifo_bytes = 16 * 1024;

// Copies the value, since a later setenv may invalidate the pointer from getenv. An unset variable
// gives nullopt and stays distinct from an empty one.
std::optional<std::string> read_environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void restore_environment(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// Output of a shell command; throws when it exits with a failure.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
    std::array<char, 4096> buffer{};
    while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        output.append(buffer.data(), got);
    }
    // The output has been read to its end by now, so the command cannot block on a full pipe while
    // pclose waits for it.
    if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + output);
    return output;
}

}  // namespace

PulseTestServer::PulseTestServer()
    : saved_server_(read_environment("PULSE_SERVER")), saved_config_(read_environment("PULSE_CLIENTCONFIG")) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorrelin-pulse-XXXXXX").string();
    // Replaces the X characters in place, so the pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/runtime");
    std::filesystem::create_directories(dir_ + "/state");
    // Keeps the client library from starting a daemon of its own. The temporary stream closes at
    // the end of the statement, so the file is complete before a client reads it.
    std::ofstream(dir_ + "/client.conf") << "autospawn = no\n";
    server_ = "unix:" + dir_ + "/native";
    if (pipewire_selected()) {
        pipewire_ = std::make_unique<PipeWireTestStack>(dir_ + "/pipewire");
        server_ = pipewire_->server();
    }
    setenv("PULSE_SERVER", server_.c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
    // With PipeWire daemon_ stays null, which is how freeze and thaw tell the two servers apart.
    if (pipewire_) return;

    // The variables set through env reach the daemon alone, not the test. With -n the default
    // startup script is skipped, so the socket module is the one module asked for, and an idle
    // time of -1 keeps the daemon running without clients.
    daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "env", "PULSE_RUNTIME_PATH=" + dir_ + "/runtime", "PULSE_STATE_PATH=" + dir_ + "/state",
        "HOME=" + dir_, "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
        "--log-level=error",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native"});
    // Ready once it answers; a daemon that ends on the way is reported at
    // once, with its own words, instead of being waited out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::system(("pactl --server=" + server_ + " info >/dev/null 2>&1").c_str()) == 0) return;
        // Also serves as the pause between two attempts.
        if (daemon_->wait_for_exit(std::chrono::milliseconds(50)))
            throw daemon_->failure("the private PulseAudio daemon ended while starting");
    }
    throw daemon_->failure("the private PulseAudio daemon did not answer within 60 s");
}

PulseTestServer::~PulseTestServer() {
    thaw();  // a stopped daemon would wait out the grace period before it is killed
    daemon_.reset();
    pipewire_.reset();
    // With an error code remove_all reports a failed deletion instead of throwing, which would
    // terminate the process in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    restore_environment("PULSE_SERVER", saved_server_);
    restore_environment("PULSE_CLIENTCONFIG", saved_config_);
}

// The arguments pass through a shell, so spaces and special characters in them need quoting. Error
// output is merged in so that the exception from run can show it.
std::string PulseTestServer::pactl(const std::string& arguments) const {
    return run("pactl --server=" + server_ + " " + arguments + " 2>&1");
}

int PulseTestServer::add_speaker(const std::string& sink_name, const std::string& description) {
    // pactl prints the index of the new module, so "23" and a newline become 23, the value that
    // unload takes.
    return std::stoi(pactl("load-module module-null-sink sink_name=" + sink_name +
                           " sink_properties=device.description=" + description));
}

int PulseTestServer::add_microphone(const std::string& source_name, const std::string& description) {
    // The format matches what PipeFeeder writes: 512 samples every 32 ms are 16000 per second, in
    // one channel.
    return std::stoi(pactl("load-module module-pipe-source source_name=" + source_name +
                           " file=" + fifo_path(source_name) + " format=s16le rate=16000 channels=1" +
                           " source_properties=device.description=" + description));
}

void PulseTestServer::unload(int module_index) {
    pactl("unload-module " + std::to_string(module_index));
}

void PulseTestServer::set_default_sink(const std::string& sink_name) {
    pactl("set-default-sink " + sink_name);
}

void PulseTestServer::set_default_source(const std::string& source_name) {
    pactl("set-default-source " + source_name);
}

void PulseTestServer::freeze() {
    // A stopped process keeps its sockets open, so clients see a server that is silent rather than
    // a closed connection.
    kill(daemon_ ? daemon_->pid() : pipewire_->pulse_server_pid(), SIGSTOP);
}

// SIGCONT does nothing to stop a server that is already running, so the destructor can call this
// without knowing whether a freeze came before.
void PulseTestServer::thaw() {
    if (daemon_) kill(daemon_->pid(), SIGCONT);
    if (pipewire_) kill(pipewire_->pulse_server_pid(), SIGCONT);
}

std::string PulseTestServer::fifo_path(const std::string& source_name) const {
    return dir_ + "/" + source_name + ".fifo";
}

PipeFeeder::PipeFeeder(const std::string& fifo_path, std::function<std::int16_t(std::int64_t)> sample) {
    signal(SIGPIPE, SIG_IGN);  // a microphone unloaded under the feeder must not kill the test
    // Opening a FIFO this way fails when nobody has it open for reading. The flag also makes later
    // writes return at once when the pipe is full.
    fd_ = open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the microphone's FIFO " + fifo_path);
    // PipeWire's pipe source reads in cycles of about 5 ms and pads silence
    // when it finds less than a cycle: keep several chunks in the FIFO, also
    // where the system hands out one-page pipes.
    fcntl(fd_, F_SETPIPE_SZ, fifo_bytes);
    writer_ = std::jthread([fd = fd_, sample = std::move(sample)](std::stop_token stop) {
        constexpr int chunk = 512;
        constexpr auto period = std::chrono::milliseconds(32);
        // Chunks 0 to 3 go out at once, and from then on one follows per period. A reader that
        // keeps pace thus has between 96 and 128 ms waiting for it.
        constexpr int ahead = 3;
        std::int64_t n = 0;
        auto next = std::chrono::steady_clock::now();
        for (int written = 0; !stop.stop_requested(); ++written) {
            std::vector<std::int16_t> samples(chunk);
            for (auto& value : samples) value = sample(n++);
            // Non-blocking, so that a reader that stalls never holds up the
            // stop; a full pipe is waited out, so no sample is ever skipped.
            while (write(fd, samples.data(), samples.size() * sizeof(std::int16_t)) < 0) {
                // EAGAIN means a full pipe; other errors, such as EPIPE once the reader is gone,
                // end the thread. A chunk has 1024 bytes, below PIPE_BUF, so it is written whole
                // or not at all.
                if (errno != EAGAIN || stop.stop_requested()) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (written >= ahead) {
                // Counted from the previous deadline and not from now, so delays do not add up and
                // a late writer catches up.
                next += period;
                std::this_thread::sleep_until(next);
            }
        }
    });
}

PipeFeeder::~PipeFeeder() {
    writer_.request_stop();
    if (writer_.joinable()) writer_.join();
    // Closed after the join, or the thread could write to a descriptor number that has been
    // reused.
    close(fd_);
}

}  // namespace vorrelin::testing

#include "tests/audio/pipewire_test_stack.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorrelin::testing {

bool pipewire_selected() {
    const char* kind = std::getenv("VORRELIN_TEST_SOUND_SERVER");
    return kind != nullptr && std::string(kind) == "pipewire";
}

namespace {

bool succeeds(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Polls `command` until it succeeds; throws with `what` when it never does.
void wait_until_succeeds(const std::string& command, const std::string& what) {
    for (int attempt = 0; attempt < 400; ++attempt) {
        if (succeeds(command)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error(what);
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

}  // namespace

PipeWireTestStack::PipeWireTestStack(const std::string& dir) {
    const std::string runtime = dir + "/runtime";
    const std::string home = dir + "/home";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(home + "/.config");
    std::filesystem::create_directories(home + "/.local/state");
    // No Bluetooth here: its monitor would watch logind, whose run-time folder
    // a bare system lacks, and the session manager then gives up at start.
    std::filesystem::create_directories(home + "/.config/wireplumber/bluetooth.lua.d");
    std::ofstream(home + "/.config/wireplumber/bluetooth.lua.d/51-no-bluetooth.lua") << "bluez_monitor.enabled = false\n";
    // PipeWire refuses a runtime folder that others may enter.
    chmod(runtime.c_str(), 0700);
    std::vector<std::string> environment{"env", "XDG_RUNTIME_DIR=" + runtime, "HOME=" + home,
                                         "XDG_CONFIG_HOME=" + home + "/.config",
                                         "XDG_STATE_HOME=" + home + "/.local/state",
                                         // errors only: no notes about missing camera support
                                         "WIREPLUMBER_DEBUG=1"};
    const auto with_environment = [&environment](std::vector<std::string> argv) {
        argv.insert(argv.begin(), environment.begin(), environment.end());
        return argv;
    };
    const auto shell_environment = [&environment] {
        std::string words;
        for (const auto& word : environment) words += quoted(word) + " ";
        return words;
    };

    bus_ = std::make_unique<ChildProcess>(
        with_environment({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + runtime + "/bus",
                          "--print-address=1"}));
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->read_line());

    // Each one needs the one before it: a session manager or a PulseAudio
    // server started before PipeWire listens gives up, and streams are only
    // linked once the session manager runs.
    pipewire_ = std::make_unique<ChildProcess>(with_environment({"pipewire"}));
    wait_until_succeeds(shell_environment() + "pw-cli info 0", "PipeWire did not start");
    session_manager_ = std::make_unique<ChildProcess>(with_environment({"wireplumber"}));
    wait_until_succeeds(shell_environment() + "pw-cli ls Metadata | grep -q 'metadata.name = \"default\"'",
                        "WirePlumber did not start");
    pulse_server_ = std::make_unique<ChildProcess>(with_environment({"pipewire-pulse"}));
    server_ = "unix:" + runtime + "/pulse/native";
    const std::string pactl = "pactl --server=" + server_;
    wait_until_succeeds(pactl + " info", "PipeWire's PulseAudio server did not start");
    // Without a sink the server shows a stand-in one ("auto_null"); a test
    // that has no speaker must see none, as on PulseAudio.
    wait_until_succeeds(pactl + " unload-module module-always-sink",
                        "cannot unload PipeWire's stand-in sink");
}

PipeWireTestStack::~PipeWireTestStack() {
    pulse_server_.reset();
    session_manager_.reset();
    pipewire_.reset();
    bus_.reset();
}

}  // namespace vorrelin::testing

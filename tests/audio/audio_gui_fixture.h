#pragma once
// A Tk root and one window object for the audio tests, a fake speech service
// that keeps every chunk sent to it, and helpers to follow the status line.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/audio/fake_audio_library.h"
#include "tests/support/fake_keys.h"
#include "tests/window/window_fakes.h"
#include "transcription/deepgram_manager.h"
#include "window/tk/interp.h"
#include "window/vorrelin_gui.h"

namespace vorrelin::testing {

// Status texts of audio capture that several tests wait for.
inline constexpr const char* text_only = "Status: Text-only mode (audio unavailable)";
inline constexpr const char* retrying = "Audio recording error, retrying...";

// A live connection that keeps what it is sent.
class RecordingConnection : public LiveConnection {
public:
    void on(LiveTranscriptionEvents, TranscriptHandler) override {}
    bool start(const LiveOptions&) override { return true; }
    bool send(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        chunks_.emplace_back(bytes);
        return true;
    }
    void finish() override {}
    std::vector<std::string> chunks() const {
        std::lock_guard lock(mutex_);
        return chunks_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> chunks_;
};

// Connections in creation order: the window makes the microphone's first.
class RecordingSpeechService {
public:
    SpeechClientFactory factory() {
        return [this](const std::string&) -> std::shared_ptr<SpeechClient> {
            return std::make_shared<Client>(*this);
        };
    }
    std::shared_ptr<RecordingConnection> connection(std::size_t index) {
        std::lock_guard lock(mutex_);
        return index < made_.size() ? made_[index] : nullptr;
    }

private:
    class Client : public SpeechClient {
    public:
        explicit Client(RecordingSpeechService& service) : service_(service) {}
        std::shared_ptr<LiveConnection> live_connection(std::string_view) override {
            auto connection = std::make_shared<RecordingConnection>();
            std::lock_guard lock(service_.mutex_);
            service_.made_.push_back(connection);
            return connection;
        }

    private:
        RecordingSpeechService& service_;
    };
    std::mutex mutex_;
    std::vector<std::shared_ptr<RecordingConnection>> made_;
};

class NullSpeechClient : public SpeechClient {
public:
    std::shared_ptr<LiveConnection> live_connection(std::string_view) override {
        return std::make_shared<RecordingConnection>();
    }
};

// A session that is never started: its queue fills and the test reads it.
inline std::shared_ptr<DeepgramManager> idle_session(const std::string& role) {
    return std::make_shared<DeepgramManager>(
        "key", [](const std::string&) {}, role,
        [](const std::string&) -> std::shared_ptr<SpeechClient> {
            return std::make_shared<NullSpeechClient>();
        });
}

// A window with the scripted audio library (and, on request, speech sessions).
class AudioGuiTest : public GuiTest {
protected:
    // Long enough that the start-up worker never runs in a test that drives
    // the recording operations by hand.
    static constexpr auto no_startup = std::chrono::hours(1);

    VorrelinGUI& make_gui(std::chrono::milliseconds startup_delay = no_startup) {
        Services services;
        services.audio_library = library_;
        services.startup_delay = startup_delay;
        if (with_speech_) {
            services.deepgram_api = fake_speech_key();
            services.speech_client_factory = speech_.factory();
        }
        return GuiTest::make_gui(std::move(services));
    }

    FakeAudioLibrary& library() { return *fake_; }

    std::string status() { return tk()(gui().status_label, "cget", "-text"); }

    // Runs the queued items by hand and notes every status message: the
    // status line is blanked before each item to see whether it set it.
    void drain() {
        while (auto item = gui().gui_update_queue.try_get()) {
            const std::string before = status();
            gui()._set_status("");
            try {
                (*item)();
            } catch (...) {
            }
            const std::string after = status();
            if (after.empty()) {
                gui()._set_status(before);
            } else {
                history_.push_back(after);
            }
        }
    }
    // drain() for `duration`.
    void drain_for(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        drain();
    }
    // Serves the event loop (timers and the update-queue drain) until
    // `condition` holds or `timeout` passes.
    template <typename Condition>
    bool serve_until(Condition condition, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            tk().run_events_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::shared_ptr<FakeAudioLibrary> fake_ = std::make_shared<FakeAudioLibrary>();
    std::shared_ptr<AudioLibrary> library_ = fake_;
    bool with_speech_ = false;
    RecordingSpeechService speech_;
    std::vector<std::string> history_;
};

}  // namespace vorrelin::testing

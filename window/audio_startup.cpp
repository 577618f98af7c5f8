// Audio start-up (the "delayed_init" worker) and "Apply Audio Settings".

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "window/audio_library_access.h"
#include "window/vorrelin_gui.h"

namespace vorrelin {
namespace {

using namespace std::chrono_literals;

constexpr auto old_thread_wait = 1000ms;
// How often a deferred Apply looks whether the old recording thread has ended.
constexpr auto deferred_apply_poll = 20ms;

}  // namespace

void VorrelinGUI::_initialize_audio_with_delay() {
    delayed_init_thread =
        std::make_unique<WindowThread>("delayed_init", [this](std::stop_token stop) { delayed_init(stop); });
}

void VorrelinGUI::delayed_init(std::stop_token stop) {
    try {
        if (!WindowThread::sleep_unless_stopped(stop, services.startup_delay)) return;
        _init_audio_devices();
        _initialize_apis();
        // The window is being destroyed: start nothing more.
        if (stop.stop_requested()) return;
        // Never between the steps of an Apply, which would leave half its choice in place.
        std::lock_guard choice(device_choice_mutex);
        text_only_mode = false;
        try {
            _start_processing();
        } catch (...) {
            text_only_mode = true;
            post_status("Status: Text-only mode (audio unavailable)");
        }
    } catch (...) {
        post_status("Error: Audio initialization failed");
    }
}

void VorrelinGUI::apply_audio_settings() {
    if (closing()) return;
    // Held to the end, so that the start-up worker starts no recording with a
    // half-made choice and none between the old thread's end and the new start.
    std::lock_guard choice(device_choice_mutex);
    {
        // Held through the wait so that the thread waited for stays in place.
        std::lock_guard lock(recording_thread_mutex);
        if (recording_thread && recording_thread->running()) {
            recording = false;
            if (!recording_thread->wait_for(old_thread_wait)) {
                // Carried out again once the old thread has ended; one pending Apply at a time.
                if (!apply_pending_) {
                    apply_pending_ = true;
                    root.after(deferred_apply_poll, [this] { _apply_when_recording_ended(); });
                }
                return;
            }
        }
    }
    try {
        const std::string mic_name = selected_mic.get();
        const auto mics = available_mics.load();
        std::shared_ptr<CaptureDevice> default_mic;
        if (!mics->empty()) default_mic = audio_library_of(services).default_microphone();
        const auto listed_mic = mics->find(mic_name);
        mic.store(listed_mic ? listed_mic : default_mic);

        const std::string speaker_name = selected_speaker.get();
        const auto speakers = available_speakers.load();
        std::shared_ptr<RenderDevice> default_speaker;
        if (!speakers->empty()) default_speaker = audio_library_of(services).default_speaker();
        const auto listed_speaker = speakers->find(speaker_name);
        speaker.store(listed_speaker ? listed_speaker : default_speaker);

        if (const auto chosen_speaker = speaker.load()) {
            loopback.store(audio_library_of(services).get_microphone(chosen_speaker->name(), true));
        } else {
            loopback.store(mic.load());
        }

        _start_processing();
        _set_status("Status: Audio settings applied - Mic: " + mic_name + ", Speaker: " + speaker_name);
    } catch (const std::exception& error) {
        _set_status(std::string("Error applying audio settings: ") + error.what());
    } catch (...) {
        _set_status("Error applying audio settings: unknown error");
    }
}

void VorrelinGUI::_apply_when_recording_ended() {
    bool ended = true;
    {
        std::lock_guard lock(recording_thread_mutex);
        if (recording_thread && recording_thread->running()) ended = false;
    }
    if (!ended && !closing()) {
        root.after(deferred_apply_poll, [this] { _apply_when_recording_ended(); });
        return;
    }
    apply_pending_ = false;
    apply_audio_settings();
}

}  // namespace vorrelin

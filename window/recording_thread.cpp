// The recording start and the recording thread: both sources are read in
// 512-frame chunks, converted to 16-bit PCM and put on the queue of their own
// transcription session, never waiting for it.

#include <chrono>
#include <latch>
#include <memory>
#include <stop_token>
#include <string>

#include "audio/pcm_chunk.h"
#include "audio/platform/com.h"
#include "common/settings.h"
#include "window/vorrelin_gui.h"

namespace vorrelin {
namespace {

using namespace std::chrono_literals;

constexpr const char* text_only_status = "Status: Text-only mode (audio unavailable)";
constexpr const char* retry_status = "Audio recording error, retrying...";

// The recording thread's stop token: the window's destructor uses it to cut a
// pause short. Clearing `recording` alone lets a pause run to its end.
thread_local std::stop_token recording_stop;

void pause(std::chrono::milliseconds delay) {
    WindowThread::sleep_unless_stopped(recording_stop, delay);
}

// One chunk from `recorder` onto `session`'s queue, or read and dropped when
// the session is absent. A failure loses this chunk only, except a lost
// device, which ends the recorder scope.
void pass_chunk(Recorder& recorder, const Published<DeepgramManager>& session) {
    try {
        const std::vector<float> block = recorder.record(CHUNK_SIZE);
        const auto target = session.load();
        if (!block.empty() && target) target->audio_queue.try_put(to_pcm16_chunk(block));
    } catch (const DeviceLost&) {
        throw;
    } catch (...) {
    }
}

}  // namespace

void VorrelinGUI::_start_processing() {
    if (text_only_mode) {
        // Only Apply gets here, on the interface thread; from elsewhere the text goes by the queue.
        if (root.on_interface_thread()) {
            _set_status(text_only_status);
        } else {
            post_status(text_only_status);
        }
        return;
    }
    if (const auto current_mic = mic.load(); current_mic && loopback.load()) {
        const std::string started_status = "Status: Recording started with " + current_mic->name();
        std::unique_ptr<WindowThread> ended;  // an earlier thread that has finished; joined below
        // The thread waits until the start text is posted (or this call has
        // failed), so every status it posts comes after that text: the status
        // line never ends on "Recording started" while the thread is failing.
        const auto posted = std::make_shared<std::latch>(1);
        struct Release {
            std::latch& latch;
            ~Release() { latch.count_down(); }
        } release{*posted};
        run_unless_closing([&] {
            std::lock_guard lock(recording_thread_mutex);
            if (recording_thread && recording_thread->running()) return;  // never two at once
            recording = true;
            ended = std::move(recording_thread);
            recording_thread =
                std::make_unique<WindowThread>("recording_thread", [this, posted](std::stop_token stop) {
                    recording_stop = stop;
                    posted->wait();
                    _record_and_mix();
                });
            // Only once the thread exists: a start that fails must leave
            // Apply's own error text standing.
            post_status(started_status);
        });
        ended.reset();
        return;
    }
    text_only_mode = true;
    post_status(text_only_status);
}

void VorrelinGUI::_record_and_mix() {
    int recorder_error_count = 0;
    constexpr int max_recorder_errors = 5;
    const platform::ComScope com;  // com_initialized: undone at the end only when it succeeded
    try {
        while (recording) {
            try {
                const auto mic_device = mic.load();
                const auto loopback_device = loopback.load();
                if (!mic_device || !loopback_device) {
                    pause(1s);
                    continue;
                }
                try {
                    // Opened in this order and closed in the reverse one; a
                    // failing second opening closes the first again.
                    const auto mic_rec = mic_device->recorder(SAMPLING_RATE, 1);
                    const auto loopback_rec = loopback_device->recorder(SAMPLING_RATE, 1);
                    recorder_error_count = 0;
                    while (recording) {
                        pass_chunk(*mic_rec, mic_dg_manager);
                        pass_chunk(*loopback_rec, loopback_dg_manager);
                    }
                } catch (...) {
                    try {
                        ++recorder_error_count;
                        if (recorder_error_count >= max_recorder_errors) {
                            post_status(text_only_status);
                            text_only_mode = true;
                            break;
                        }
                        post_status(retry_status);
                        pause(2s);
                    } catch (...) {
                        post_status(retry_status);
                        pause(1s);
                    }
                }
            } catch (...) {
                post_status(retry_status);
                pause(1s);
            }
            if (text_only_mode) break;
        }
    } catch (...) {
        // The thread ends quietly.
    }
}

}  // namespace vorrelin

#pragma once
// The main window: all state that the window and audio capture share, the
// widget tree, the update queue and its timers, service start-up and shutdown.
//
// Threads: every widget, toolkit variable and update-queue item belongs to
// the interface thread (the one that created `root`). Other threads read the
// published references (`mic_dg_manager`, `mic`, the device tables, ...) with
// load(), test the atomic flags and post to `gui_update_queue`; nothing else.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "answers/gemini_client.h"
#include "answers/language_model_client.h"
#include "audio/audio_device.h"
#include "common/concurrent_queue.h"
#include "common/key_hider.h"
#include "common/thread_pool.h"
#include "transcription/deepgram_manager.h"
#include "transcription/speech_client.h"
#include "window/callback_gate.h"
#include "window/device_table.h"
#include "window/published.h"
#include "window/tk/interp.h"
#include "window/window_thread.h"

namespace vorrelin {

// What the window needs from outside; tests pass fakes. A key or factory
// that is missing means that service is absent, as when its creation fails.
struct Services {
    std::optional<std::string> deepgram_api;
    std::optional<std::string> gemini_api;
    SpeechClientFactory speech_client_factory;
    LanguageModelClientFactory language_model_client_factory;
    std::shared_ptr<AudioLibrary> audio_library;  // null: no audio library at all
    // The start-up worker's wait before device discovery.
    std::chrono::milliseconds startup_delay = std::chrono::seconds(2);
};

// An operation and copies of its arguments, run once on the interface thread.
using UpdateItem = std::function<void()>;

using CaptureTable = DeviceTable<CaptureDevice>;
using RenderTable = DeviceTable<RenderDevice>;

class VorrelinGUI {
public:
    // Builds the whole window on `root`, starts the start-up worker and arms
    // the three timers. Throws whatever fails; nothing of it is guarded.
    VorrelinGUI(tk::Interp& root, Services services);
    // Stops and joins the start-up worker and the recording thread and stops
    // the sessions that on_closing has not stopped, so no thread of this window
    // outlives it. The program itself never gets here: it ends right after the
    // event loop.
    ~VorrelinGUI();
    VorrelinGUI(const VorrelinGUI&) = delete;
    VorrelinGUI& operator=(const VorrelinGUI&) = delete;

    // --- service start-up and shutdown
    void _initialize_apis();
    void on_closing();

    // Close-during-start-up guard. on_closing marks the window closing and
    // reads the sessions under one mutex; _initialize_apis checks the mark and
    // publishes each session under that same mutex, and stops a session itself
    // when the close came first. So every session is stopped by exactly one of
    // them. Code that starts recording must run its "turn `recording` on and
    // start the thread" step through run_unless_closing: it runs `step` under
    // the mutex unless the window is closing, and says whether it ran. `step`
    // must be short and must not call Tk or wait for other threads.
    bool closing() const { return closing_.load(); }
    bool run_unless_closing(const std::function<void()>& step);

    // --- audio capture (device_discovery.cpp, recording_thread.cpp, audio_startup.cpp)
    void _initialize_audio_with_delay();
    void delayed_init(std::stop_token stop);
    void _init_audio_devices();
    void update_audio_dropdowns();
    void _start_processing();
    void _record_and_mix();
    void apply_audio_settings();
    // Apply's second attempt, on a short timer, once the old recording thread has ended.
    void _apply_when_recording_ended();

    // --- update queue and housekeeping timers
    void process_gui_updates();
    void _periodic_cleanup();
    // Posts a status message item; safe from any thread.
    void post_status(std::string message);
    // One memory clean-up pass.
    static void _cleanup_memory();

    // --- transcript pane
    void update_transcription(const std::string& text);
    void _update_display(const std::string& text);
    void trim_transcription();
    void _periodic_trim();
    void clear_all();

    // --- widgets
    void _setup_gui();
    // The opacity slider's handler: the slider's new value as text.
    void _set_opacity(const std::string& value);
    // Sets the status line's text, service keys hidden; interface thread only.
    void _set_status(const std::string& text);
    // Registers a Tk command (a button's, a menu entry's, a dialog's) that
    // calls into this window; it is removed when the window object goes.
    std::string _command(std::string_view hint, tk::Interp::Command command);

    // --- answers, manual question, résumé, auto-answer, About
    void generate_answer();
    // The answer task of one request, for `executor`. It reaches this window
    // only through answer_gate_, so it may outlive the window object.
    std::function<void()> stream_response(std::string text, std::string additional_context);
    void _update_response_streaming(const std::string& piece);
    void _prompt_for_manual_input();
    void upload_resume();
    void toggle_auto_answer();
    void show_about();
    // Dialog buttons, one Tk command each for all dialogs; `dialog` is the
    // dialog's path. "Submit" of the manual question dialog, and "Cancel" /
    // "OK", which only destroy their dialog.
    void _submit_manual_input(const std::string& dialog);
    void _close_dialog(const std::string& dialog);
    // The name of the Tk command that calls _close_dialog, registered on first use.
    std::string _close_dialog_command();
    // A path for a new top-level child of the main window, "." + hint + a number.
    std::string _new_dialog_path(const std::string& hint);
    std::string submit_manual_input_command;  // registered on first use
    std::string close_dialog_command;         // registered on first use

    // The two modal toolkit dialogs, replaceable because they would block a
    // test. Empty: the real tk_getOpenFile and tk_messageBox.
    // The file chooser returns the chosen path as the toolkit returns it
    // (UTF-8), or "" when cancelled.
    std::function<std::string()> ask_open_filename;
    std::function<void(const std::string& title, const std::string& message, const std::string& parent)>
        show_warning;

    // State, in the order the constructor sets it up.
    tk::Interp& root;
    const Services services;
    // Both service keys; every text the window shows passes through it.
    const KeyHider hide_keys;
    std::atomic<bool> recording{false};
    ConcurrentQueue<UpdateItem> gui_update_queue;
    std::atomic<bool> generating_response{false};
    std::string resume_text;
    std::string company_background;
    tk::BooleanVar auto_answer_enabled;
    tk::StringVar selected_mic;
    tk::StringVar selected_speaker;
    Published<const CaptureTable> available_mics;
    Published<const RenderTable> available_speakers;
    Published<CaptureDevice> mic;
    Published<RenderDevice> speaker;
    Published<CaptureDevice> loopback;
    ThreadPool executor;
    Published<DeepgramManager> mic_dg_manager;
    Published<DeepgramManager> loopback_dg_manager;
    Published<const GeminiClient> gemini_client;
    std::optional<std::string> last_speaker;  // interface thread only
    std::string style;                        // the style command, "ttk::style"

    // Widgets kept by _setup_gui (Tk path names).
    std::string menu_bar;
    std::string help_menu;
    std::string transcription_text;
    std::string response_text;
    std::string status_label;
    std::string mic_dropdown;
    std::string speaker_dropdown;
    std::string resume_label;
    std::string context_text;

    // Counts as off until audio capture sets it.
    std::atomic<bool> text_only_mode{false};
    // Guards recording_thread, which the start-up worker and the interface
    // thread may both replace.
    std::mutex recording_thread_mutex;
    // Makes each choice of `mic`, `speaker` and `loopback` (discovery's, or
    // Apply's from its first step to its recording start) and the start-up
    // worker's recording start happen one after the other, so that recording
    // never opens a pair mixed from two choices. The recording thread never
    // takes it. Order: device_choice_mutex, then the closing mutex, then
    // recording_thread_mutex.
    std::mutex device_choice_mutex;

private:
    void _apply_dark_theme();
    void _stop_sessions();
    // Removes every command and timer that reaches this window, for when the
    // object goes while its widgets may stay.
    void _forget_callbacks() noexcept;

    std::vector<std::string> commands_;  // interface thread only

    // Hands session results to update_transcription only while this window exists.
    CallbackGate transcription_gate_;
    mutable std::mutex closing_mutex_;
    std::atomic<bool> closing_{false};
    bool sessions_stopped_ = false;  // interface thread only
    bool apply_pending_ = false;     // interface thread only: an Apply waits for the old thread

public:
    // Threads last: destroyed first, so they are joined while everything they
    // touch still exists, also when the constructor fails part way.
    std::unique_ptr<WindowThread> recording_thread;
    std::unique_ptr<WindowThread> delayed_init_thread;

private:
    // Declared last, so it closes before any member goes: an answer task still
    // running then touches nothing of this window.
    CallbackGate answer_gate_;
};

}  // namespace vorrelin

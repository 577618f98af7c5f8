/*
 * Starts the main window and its services and shuts them down again. The constructor builds the
 * widgets, starts the audio start-up worker and arms three timers whose handlers re-arm
 * themselves. The speech sessions and the language-model client are created separately and
 * published for other threads. A closing mark, set under the mutex that publishing a session also
 * takes, decides who stops a session that starts late. Closing the window stops the sessions and
 * destroys the widgets; the destructor joins the threads, removes the callbacks and stops the
 * sessions if that has not happened yet.
 */
#include "window/vorrelin_gui.h"

#include <stdexcept>

namespace vorrelin {

namespace {

// Delays before the first run only. The handlers re-arm with literal values of their own, so a
// change here does not alter the later intervals.
constexpr auto drain_delay = std::chrono::milliseconds(50);
constexpr auto cleanup_delay = std::chrono::milliseconds(30000);
constexpr auto trim_delay = std::chrono::milliseconds(10000);

}  // namespace

// Members are initialised in declaration order: `hide_keys` reads `services`, and the Tcl
// variables need `root`, so those two must stay declared ahead of them.
VorrelinGUI::VorrelinGUI(tk::Interp& root_window, Services services_in)
    : root(root_window),
      services(std::move(services_in)),
      hide_keys({services.deepgram_api, services.gemini_api}),
      auto_answer_enabled(root, false),
      selected_mic(root, ""),
      selected_speaker(root, ""),
      available_mics(std::make_shared<const CaptureTable>()),
      available_speakers(std::make_shared<const RenderTable>()),
      executor(4, "answer_pool") {
    try {
        root("wm", "title", ".", "Vorrelin");
        root("wm", "attributes", ".", "-alpha", 0.5);

        _setup_gui();
        _apply_dark_theme();

        _initialize_audio_with_delay();

        // Timers fire only from the event loop, so arming them last means no handler sees a
        // half-built window.
        root.after(drain_delay, [this] { process_gui_updates(); });
        root.after(cleanup_delay, [this] { _periodic_cleanup(); });
        root.after(trim_delay, [this] { _periodic_trim(); });
    } catch (...) {
        // What was built stays on screen, but nothing may call into this object.
        _forget_callbacks();
        throw;
    }
}

VorrelinGUI::~VorrelinGUI() {
    // Closed first, so that no session result enters this window while the rest is taken down.
    transcription_gate_.close();
    {
        std::lock_guard lock(closing_mutex_);
        closing_ = true;
        recording = false;
    }
    // The start-up worker can replace `recording_thread`, so it has to end before that pointer is
    // taken.
    delayed_init_thread.reset();
    // The pointer is moved out under the lock and the thread is joined after the lock is released,
    // so the mutex is never held during the wait.
    std::unique_ptr<WindowThread> recorder;
    {
        std::lock_guard lock(recording_thread_mutex);
        recorder = std::move(recording_thread);
    }
    recorder.reset();
    if (!sessions_stopped_) _stop_sessions();
    executor.shutdown();
    _forget_callbacks();
}

std::string VorrelinGUI::_command(std::string_view hint, tk::Interp::Command command) {
    std::string name = root.command(hint, std::move(command));
    // Remembered so that _forget_callbacks can remove the command, whose callback may point at
    // this object.
    commands_.push_back(name);
    return name;
}

void VorrelinGUI::_forget_callbacks() noexcept {
    // On another thread the calls below would throw WrongThread, so nothing is removed there.
    if (!root.on_interface_thread()) return;
    try {
        root.cancel_timers();
        for (const std::string& name : commands_) root.delete_command(name);
        commands_.clear();
    } catch (...) {
    }
}

void VorrelinGUI::_apply_dark_theme() {
    root(".", "configure", "-background", "#1A1A1A");
    style = "ttk::style";
    // Style settings belong to the theme in use, so the switch must come before the "configure"
    // calls; settings made earlier would stay with the old theme.
    root(style, "theme", "use", "clam");
    root("wm", "attributes", ".", "-topmost", true);
    root(style, "configure", ".", "-background", "#1A1A1A");
    root(style, "configure", ".", "-foreground", "white");
    root(style, "configure", "TFrame", "-background", "#1A1A1A");
    root(style, "configure", "TLabel", "-background", "#1A1A1A");
    root(style, "configure", "TLabel", "-foreground", "white");
    root(style, "configure", "TButton", "-background", "#40C4FF");
    root(style, "configure", "TButton", "-foreground", "black");
    root(style, "configure", "TButton", "-borderwidth", 0);
    root(style, "configure", "TCheckbutton", "-background", "#1A1A1A");
    root(style, "configure", "TCheckbutton", "-foreground", "white");
    root(style, "configure", "Horizontal.TScale", "-background", "#1A1A1A");
    root(style, "configure", "Horizontal.TScale", "-troughcolor", "#3a3a5e");
}

// The mutex is not recursive: a `step` that calls this method again would block forever. If `step`
// throws, the lock is released and the exception reaches the caller.
bool VorrelinGUI::run_unless_closing(const std::function<void()>& step) {
    std::lock_guard lock(closing_mutex_);
    if (closing_) return false;
    step();
    return true;
}

void VorrelinGUI::_initialize_apis() {
    // Publishes a started session, or stops it here when the window closed
    // meanwhile: on_closing has already read the sessions and will not see it.
    const auto start_session = [this](Published<DeepgramManager>& slot, const char* role) {
        try {
            if (closing()) return;
            // A missing key or factory takes the same way out as a failed start: the slot stays
            // empty, and the other session is still tried.
            if (!services.deepgram_api || !services.speech_client_factory)
                throw std::runtime_error("no speech service");
            const auto callback = DeepgramManager::Callback(
                transcription_gate_.wrap([this](const std::string& line) { update_transcription(line); }));
            auto session = std::make_shared<DeepgramManager>(*services.deepgram_api, callback, role,
                                                             services.speech_client_factory);
            // Started outside the closing mutex, so a close in the meantime need not wait for it;
            // only the store runs under the lock.
            session->start();
            if (!run_unless_closing([&] { slot.store(session); })) session->stop();
        } catch (...) {
            // The session stays absent.
        }
    };
    start_session(mic_dg_manager, "Candidate");
    start_session(loopback_dg_manager, "Interviewer");
    try {
        if (!services.gemini_api || !services.language_model_client_factory)
            throw std::runtime_error("no language-model service");
        // Stored without the closing guard, since shutdown has no stop step for this client.
        gemini_client.store(std::make_shared<const GeminiClient>(
            *services.gemini_api, services.language_model_client_factory, hide_keys));
    } catch (...) {
        // The answer generator stays absent.
    }
}

void VorrelinGUI::_stop_sessions() {
    sessions_stopped_ = true;
    std::shared_ptr<DeepgramManager> mic_session;
    std::shared_ptr<DeepgramManager> loopback_session;
    {
        // The mark and both reads share one lock. A session stored earlier is seen here, and a
        // later store is refused, so its creator stops it. The stops run after the lock is
        // released.
        std::lock_guard lock(closing_mutex_);
        closing_ = true;
        recording = false;
        mic_session = mic_dg_manager.load();
        loopback_session = loopback_dg_manager.load();
    }
    if (mic_session) mic_session->stop();
    if (loopback_session) loopback_session->stop();
}

void VorrelinGUI::on_closing() {
    _stop_sessions();  // clears `recording` first, then stops both sessions in turn
    executor.shutdown();
    _cleanup_memory();
    // With "." gone, alive() turns false and run_event_loop returns.
    root("destroy", ".");
}

}  // namespace vorrelin

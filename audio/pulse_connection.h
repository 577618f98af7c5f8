#pragma once
// One connection to the sound server: a pa_threaded_mainloop of its own and a
// context on it.
//
// Lock rule: the pulse objects (context, streams, operations) are touched only
// with the mainloop lock held (PulseConnection::Lock), or from callbacks, which
// the mainloop thread runs with the lock held. Members below say which applies.
//
// Every wait on the server is bounded by the connection's timeout: a server
// that stops answering (a frozen daemon) makes the wait fail like any other
// server failure, never hang.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace vorrelin::pulse {

// How long any one request to the server may take.
inline constexpr std::chrono::milliseconds server_timeout{3000};

class PulseConnection {
public:
    // Connects to the server named by the client configuration (PULSE_SERVER
    // and friends); throws std::runtime_error when there is none or it does not
    // answer within `timeout`. Call without the lock.
    explicit PulseConnection(const std::string& client_name,
                             std::chrono::milliseconds timeout = server_timeout);
    // Disconnects and joins the mainloop thread. Call without the lock, and
    // never on the mainloop thread.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* mainloop_;
    };

    // A point `timeout` from now; passed() turns true then, and wait() wakes.
    // Create and destroy with the lock held.
    class Deadline {
    public:
        explicit Deadline(PulseConnection& connection);
        ~Deadline();
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;
        bool passed() const noexcept { return passed_; }

    private:
        PulseConnection& connection_;
        pa_time_event* event_ = nullptr;
        bool passed_ = false;
    };

    // Lock held (or in a callback).
    pa_context* context() const noexcept { return context_; }
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    // Lock held: sleeps until some callback calls signal().
    void wait() noexcept;
    // Lock held / in a callback: wakes wait().
    void signal() noexcept;
    // Lock held: true while the context is usable.
    bool usable() const noexcept;
    // Lock held: the watchdog found the server no longer answering.
    bool stalled() const noexcept { return stalled_; }
    // Lock held: the server's text for the context's last error.
    std::string last_error() const;
    // Lock held: waits for `operation` to complete and releases it. Throws when
    // `operation` is null, the connection breaks meanwhile or the server does
    // not answer in time (`what` names the request in the error text).
    void complete(pa_operation* operation, const char* what);

    // Lock held: from now on asks the server for a sign of life every
    // `period`; when one goes unanswered for the timeout, the connection is
    // closed, so that every stream on it fails.
    void keep_watch(std::chrono::milliseconds period);

private:
    struct MainloopDeleter {
        void operator()(pa_threaded_mainloop* mainloop) const noexcept;
    };
    static void on_watch(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                         void* userdata);

    const std::chrono::milliseconds timeout_;
    std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> mainloop_owner_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;  // owned; released in the destructor with the lock held

    // Watchdog, lock held.
    pa_time_event* watch_event_ = nullptr;
    std::chrono::milliseconds watch_period_{0};
    pa_operation* ping_ = nullptr;
    std::chrono::steady_clock::time_point ping_sent_;
    bool stalled_ = false;
};

// The connection that the recorders of one audio library share while any of
// them is open: one mainloop thread and one server connection for all.
class SharedConnection {
public:
    SharedConnection(std::string client_name, std::chrono::milliseconds timeout);
    // The open connection, or a new one when there is none or it broke. Call
    // without any lock; throws as PulseConnection's constructor does.
    std::shared_ptr<PulseConnection> get();

private:
    const std::string client_name_;
    const std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::weak_ptr<PulseConnection> current_;  // guarded by mutex_
};

}  // namespace vorrelin::pulse

#pragma once
// One connection to the sound server: a pa_threaded_mainloop of its own and a
// context on it. Whoever holds the object owns the mainloop thread; nothing is
// shared between connections.
//
// Lock rule: the pulse objects (context, streams, operations) are touched only
// with the mainloop lock held (PulseConnection::Lock), or from callbacks, which
// the mainloop thread runs with the lock held. Members below say which applies.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <string>

namespace vorrelin::pulse {

class PulseConnection {
public:
    // Connects to the server named by the client configuration (PULSE_SERVER
    // and friends); throws std::runtime_error when there is none or it does not
    // answer within `timeout`. Call without the lock.
    explicit PulseConnection(const std::string& client_name,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Disconnects and joins the mainloop thread. Call without the lock.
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

    // Lock held (or in a callback).
    pa_context* context() const noexcept { return context_; }
    // Lock held: sleeps until some callback calls signal().
    void wait() noexcept;
    // Lock held / in a callback: wakes wait().
    void signal() noexcept;
    // Lock held: true while the context is usable.
    bool usable() const noexcept;
    // Lock held: the server's text for the context's last error.
    std::string last_error() const;
    // Lock held: waits for `operation` to complete and releases it. Throws when
    // `operation` is null or the connection breaks meanwhile (`what` names the
    // request in the error text).
    void complete(pa_operation* operation, const char* what);

private:
    struct MainloopDeleter {
        void operator()(pa_threaded_mainloop* mainloop) const noexcept;
    };
    std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> mainloop_owner_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;  // owned; released in the destructor with the lock held
    bool timed_out_ = false;         // lock held
};

}  // namespace vorrelin::pulse

/*
 * Runs a PulseAudio main loop on its own thread and lets other threads make blocking requests
 * through it. A caller holds the lock, starts an operation and sleeps in wait(); callbacks on the
 * loop's thread change the state and call signal(), after which the caller checks its condition
 * again. A Deadline is a timer on the same loop that wakes the sleeper when time is up.
 * keep_watch() adds a repeating ping for connections that sit idle between requests, and
 * SharedConnection hands out one such watched connection until it breaks or its last user lets go.
 */
#include "audio/pulse_connection.h"

#include <pulse/rtclock.h>

#include <stdexcept>

namespace vorrelin::pulse {
namespace {

constexpr std::chrono::milliseconds watch_period{1000};

void on_context_state(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// PulseAudio timers take an absolute time on its own clock in microseconds, so 1000 ms becomes now
// + 1,000,000.
pa_usec_t from_now(std::chrono::milliseconds delay) {
    return pa_rtclock_now() + static_cast<pa_usec_t>(delay.count()) * PA_USEC_PER_MSEC;
}

}  // namespace

// Stopping joins the loop's thread, so the lock must be free and the caller must not be that
// thread; otherwise the join would never end.
void PulseConnection::MainloopDeleter::operator()(pa_threaded_mainloop* mainloop) const noexcept {
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
}

PulseConnection::PulseConnection(const std::string& client_name, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) throw std::runtime_error("PulseAudio: cannot create a main loop");
    mainloop_owner_.reset(mainloop_);
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        // No thread is running, so the deleter, which stops the thread first, is bypassed and the
        // loop is just freed.
        pa_threaded_mainloop_free(mainloop_owner_.release());
        throw std::runtime_error("PulseAudio: cannot start the main loop thread");
    }

    // As a local, the lock is released before the members are destroyed if the constructor throws,
    // which the deleter of mainloop_owner_ relies on. It reads mainloop_, so that must be set
    // first.
    Lock lock(*this);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), client_name.c_str());
    if (context_ == nullptr) throw std::runtime_error("PulseAudio: cannot create a context");
    pa_context_set_state_callback(context_, on_context_state, mainloop_);

    // Returns the exception for the caller to throw. The destructor does not run for a half-built
    // object, so the context is released here, and the reason is passed in as text read while the
    // context still exists.
    auto fail = [this](const std::string& why) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
        return std::runtime_error("PulseAudio: no sound server reachable (" + why + ")");
    };
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        throw fail(pa_strerror(pa_context_errno(context_)));
    }
    // A server that accepts the socket but never answers must not hang us.
    std::string why;
    {
        // The enclosing braces free the timer before fail() lets go of the context.
        const Deadline deadline(*this);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                why = pa_strerror(pa_context_errno(context_));
                break;
            }
            if (deadline.passed()) {
                why = "no answer in time";
                break;
            }
            wait();
        }
    }
    if (!why.empty()) throw fail(why);
}

PulseConnection::~PulseConnection() {
    if (context_ != nullptr) {
        // Callbacks run with this lock held, so none can be under way while the timer and the ping
        // are taken down. The scope ends before mainloop_owner_ is destroyed, which needs the lock
        // free.
        Lock lock(*this);
        if (watch_event_ != nullptr) {
            pa_threaded_mainloop_get_api(mainloop_)->time_free(watch_event_);
            watch_event_ = nullptr;
        }
        if (ping_ != nullptr) {
            pa_operation_cancel(ping_);
            pa_operation_unref(ping_);
            ping_ = nullptr;
        }
        pa_context_set_state_callback(context_, nullptr, nullptr);
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    // mainloop_owner_ stops the thread and frees the loop.
}

PulseConnection::Lock::Lock(PulseConnection& connection) : mainloop_(connection.mainloop_) {
    pa_threaded_mainloop_lock(mainloop_);
}

PulseConnection::Lock::~Lock() {
    pa_threaded_mainloop_unlock(mainloop_);
}

// The timer's callback keeps a pointer to this object and writes passed_ on the loop's thread. The
// lock held on both sides is what makes a plain bool enough.
PulseConnection::Deadline::Deadline(PulseConnection& connection) : connection_(connection) {
    event_ = pa_context_rttime_new(
        connection_.context_, from_now(connection_.timeout_),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            auto* self = static_cast<Deadline*>(userdata);
            self->passed_ = true;
            self->connection_.signal();
        },
        this);
    if (event_ == nullptr) throw std::runtime_error("PulseAudio: cannot set a time limit");
}

PulseConnection::Deadline::~Deadline() {
    // Once freed under the lock, the timer can't fire into a destroyed Deadline.
    pa_threaded_mainloop_get_api(connection_.mainloop_)->time_free(event_);
}

void PulseConnection::wait() noexcept {
    // Gives up the lock while asleep and holds it again on return. One signal may serve another
    // purpose, so callers wait in a loop that checks their own condition.
    pa_threaded_mainloop_wait(mainloop_);
}

void PulseConnection::signal() noexcept {
    // The 0 means not waiting for the sleeper to acknowledge, which would block the loop's own
    // thread.
    pa_threaded_mainloop_signal(mainloop_, 0);
}

bool PulseConnection::usable() const noexcept {
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string PulseConnection::last_error() const {
    // Comes first because the watchdog closes the context itself, and the context's error would
    // not tell of the silence.
    if (stalled_) return "the sound server stopped answering";
    return context_ == nullptr ? "not connected" : pa_strerror(pa_context_errno(context_));
}

void PulseConnection::complete(pa_operation* operation, const char* what) {
    if (operation == nullptr) {
        throw std::runtime_error(std::string("PulseAudio: cannot ask for ") + what + ": " + last_error());
    }
    const Deadline deadline(*this);
    // The state is looked at before the deadline, so an answer that is in by then counts even if
    // time has run out too. The operation's callback should call signal(), or its end goes
    // unnoticed until something else wakes the loop.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        const char* failure = nullptr;
        if (!usable()) {
            failure = "PulseAudio: connection lost while asking for ";
        } else if (deadline.passed()) {
            failure = "PulseAudio: the sound server did not answer in time when asked for ";
        }
        if (failure != nullptr) {
            // Cancelled, its callback never runs: the caller's request state may go.
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
            throw std::runtime_error(failure + std::string(what));
        }
        wait();
    }
    pa_operation_unref(operation);
}

void PulseConnection::keep_watch(std::chrono::milliseconds period) {
    // A second call changes nothing, the period included. The first ping goes out one period from
    // now, not at once.
    if (watch_event_ != nullptr || context_ == nullptr) return;
    watch_period_ = period;
    watch_event_ = pa_context_rttime_new(context_, from_now(period), on_watch, this);
    if (watch_event_ == nullptr) throw std::runtime_error("PulseAudio: cannot set a time limit");
}

// Each tick settles the last ping, sends a new one if none is pending, and sets the timer again.
// With a period of 1 s and a timeout of 3 s, a ping sent at 1 s and never answered is given up at
// about 4 s; a timeout is noticed at a tick, so up to a period late.
void PulseConnection::on_watch(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                               void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    const auto now = std::chrono::steady_clock::now();
    if (self->ping_ != nullptr) {
        if (pa_operation_get_state(self->ping_) != PA_OPERATION_RUNNING) {
            pa_operation_unref(self->ping_);
            self->ping_ = nullptr;
        } else if (now - self->ping_sent_ >= self->timeout_) {
            // Frozen or hung: close, so every stream fails and every wait ends.
            pa_operation_cancel(self->ping_);
            pa_operation_unref(self->ping_);
            self->ping_ = nullptr;
            // Set before disconnecting, since that can run the streams' state callbacks, and they
            // ask stalled() to tell this case from a lost device.
            self->stalled_ = true;
            pa_context_disconnect(self->context_);
            self->signal();
            return;
        }
    }
    // Returning without a restart lets the watch end with the connection.
    if (!self->usable()) return;
    if (self->ping_ == nullptr) {
        // The reply's content is ignored; that the operation ends is the sign of life. If the
        // request can't be made, ping_ stays null and the next tick tries again.
        self->ping_ = pa_context_get_server_info(
            self->context_, [](pa_context*, const pa_server_info*, void*) {}, nullptr);
        self->ping_sent_ = now;
    }
    pa_context_rttime_restart(self->context_, event, from_now(self->watch_period_));
}

SharedConnection::SharedConnection(std::string client_name, std::chrono::milliseconds timeout)
    : client_name_(std::move(client_name)), timeout_(timeout) {}

std::shared_ptr<PulseConnection> SharedConnection::get() {
    // Held while connecting as well, so that two recorders opened at once don't make two
    // connections; the second caller waits.
    std::lock_guard lock(mutex_);
    if (auto connection = current_.lock()) {
        // Released before `connection`, so if this turns out to be the last reference, the
        // destructor runs without the lock.
        PulseConnection::Lock pulse_lock(*connection);
        if (connection->usable()) return connection;
    }
    auto connection = std::make_shared<PulseConnection>(client_name_, timeout_);
    {
        PulseConnection::Lock pulse_lock(*connection);
        connection->keep_watch(watch_period);
    }
    // Stored once the watch is running, and as a weak reference, so the connection closes with its
    // last recorder.
    current_ = connection;
    return connection;
}

}  // namespace vorrelin::pulse

#include "audio/pulse_connection.h"

#include <pulse/rtclock.h>

#include <stdexcept>

namespace vorrelin::pulse {
namespace {

void on_context_state(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

}  // namespace

void PulseConnection::MainloopDeleter::operator()(pa_threaded_mainloop* mainloop) const noexcept {
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
}

PulseConnection::PulseConnection(const std::string& client_name, std::chrono::milliseconds timeout) {
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) throw std::runtime_error("PulseAudio: cannot create a main loop");
    mainloop_owner_.reset(mainloop_);
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        pa_threaded_mainloop_free(mainloop_owner_.release());
        throw std::runtime_error("PulseAudio: cannot start the main loop thread");
    }

    Lock lock(*this);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), client_name.c_str());
    if (context_ == nullptr) throw std::runtime_error("PulseAudio: cannot create a context");
    pa_context_set_state_callback(context_, on_context_state, mainloop_);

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
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            auto* self = static_cast<PulseConnection*>(userdata);
            self->timed_out_ = true;
            self->signal();
        },
        this);
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            const std::string why = pa_strerror(pa_context_errno(context_));
            pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
            throw fail(why);
        }
        if (timed_out_) {
            pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
            throw fail("no answer in time");
        }
        wait();
    }
    pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
}

PulseConnection::~PulseConnection() {
    if (context_ != nullptr) {
        Lock lock(*this);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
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

void PulseConnection::wait() noexcept {
    pa_threaded_mainloop_wait(mainloop_);
}

void PulseConnection::signal() noexcept {
    pa_threaded_mainloop_signal(mainloop_, 0);
}

bool PulseConnection::usable() const noexcept {
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string PulseConnection::last_error() const {
    return context_ == nullptr ? "not connected" : pa_strerror(pa_context_errno(context_));
}

void PulseConnection::complete(pa_operation* operation, const char* what) {
    if (operation == nullptr) {
        throw std::runtime_error(std::string("PulseAudio: cannot ask for ") + what + ": " + last_error());
    }
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        if (!usable()) {
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
            throw std::runtime_error(std::string("PulseAudio: connection lost while asking for ") + what);
        }
        wait();
    }
    pa_operation_unref(operation);
}

}  // namespace vorrelin::pulse

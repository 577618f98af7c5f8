#pragma once
// A capture stream on one source, with its own server connection, that hands
// out exactly the frames asked for.
//
// The server delivers in pieces of its own size; the read callback (mainloop
// thread, mainloop lock held) appends them to `pending_` under `mutex_`, and
// record() (caller's thread, never with the mainloop lock) takes them out. The
// two locks are never held together by record(), so there is no lock order.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_device.h"
#include "audio/pulse_connection.h"

namespace vorrelin::pulse {

class PulseRecorder final : public Recorder {
public:
    // How late data may come before record() fills the gap with silence.
    static constexpr std::chrono::milliseconds silence_slack{100};

    // Opens the stream as `samplerate` Hz float32 with `channels` channels (the
    // server converts), asking for one chunk per delivery. Throws when the
    // source cannot be opened. Call without any lock.
    PulseRecorder(const std::string& client_name, const std::string& source_name, int samplerate,
                  int channels);
    ~PulseRecorder() override;
    PulseRecorder(const PulseRecorder&) = delete;
    PulseRecorder& operator=(const PulseRecorder&) = delete;

    // Exactly numframes * channels samples. When the source is silent on the
    // server's side (an idle monitor), zeros come at the pace of real time,
    // measured on a monotonic clock. Throws once the stream has failed.
    std::vector<float> record(int numframes) override;

private:
    static void on_state(pa_stream* stream, void* userdata);
    static void on_read(pa_stream* stream, std::size_t nbytes, void* userdata);
    void take_readable();               // mainloop lock held
    void fail(const std::string& why);  // mainloop lock held
    void close_stream() noexcept;       // mainloop lock held

    const int samplerate_;
    const int channels_;
    const std::size_t max_pending_;  // samples kept at most when nobody reads

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<float> pending_;          // guarded by mutex_
    std::optional<std::string> failure_;  // guarded by mutex_

    // Pacing of silence (record() only): the time at which the frames handed
    // out so far would have been captured is anchor_ + frames_out_ / rate.
    std::chrono::steady_clock::time_point anchor_;
    std::int64_t frames_out_ = 0;

    PulseConnection connection_;
    pa_stream* stream_ = nullptr;  // mainloop lock held
};

}  // namespace vorrelin::pulse

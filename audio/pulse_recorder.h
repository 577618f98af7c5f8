#pragma once
// A capture stream on one source that hands out exactly the frames asked for.
//
// The server delivers in pieces of its own size; the read callback (mainloop
// thread, mainloop lock held) puts them into `buffer_` under `mutex_` and wakes
// the reader only once the block it waits for is complete; record() (caller's
// thread, never with the mainloop lock) takes them out. The two locks are never
// held together by record(), so there is no lock order.
//
// Recorders of one library share one connection (one mainloop thread).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_device.h"
#include "audio/capture_buffer.h"
#include "audio/pulse_connection.h"

namespace vorrelin::pulse {

class PulseRecorder final : public Recorder {
public:
    // How long a source may deliver nothing before record() fills in silence.
    static constexpr std::chrono::milliseconds silence_slack{100};
    // Chunks that may wait beyond the block the reader asks for.
    static constexpr int backlog_chunks = 2;

    // Opens the stream as `samplerate` Hz float32 with `channels` channels (the
    // server converts the rate), asking for one chunk per delivery. For one
    // channel the source's own channels are taken and averaged here, so that
    // every server gives the same level. Throws when the source cannot be
    // opened or the server does not answer in time. Call without any lock.
    PulseRecorder(std::shared_ptr<PulseConnection> connection, const std::string& source_name, int samplerate,
                  int channels);
    ~PulseRecorder() override;
    PulseRecorder(const PulseRecorder&) = delete;
    PulseRecorder& operator=(const PulseRecorder&) = delete;

    // Exactly numframes * channels samples. When the source delivers nothing
    // (an idle monitor) for silence_slack, zeros come at the pace of real
    // time, measured on a monotonic clock. Throws once the stream has failed.
    std::vector<float> record(int numframes) override;

    // Frames delivered and not yet handed out, and frames dropped as too old.
    std::size_t pending_frames();
    std::uint64_t dropped_frames();
    // Channels of the stream as the server delivers it.
    int stream_channels() const noexcept { return stream_channels_; }

private:
    static void on_state(pa_stream* stream, void* userdata);
    static void on_read(pa_stream* stream, std::size_t nbytes, void* userdata);
    void take_readable();                                // mainloop lock held
    void deliver(const void* data, std::size_t nbytes);  // mainloop lock held
    void fail(const std::string& why);                   // mainloop lock held
    void close_stream() noexcept;                        // mainloop lock held

    const int samplerate_;
    const int channels_;
    int stream_channels_ = 0;  // set before the stream exists

    // Mainloop thread only: the samples of one piece, and the bytes of a frame
    // that a piece split.
    std::vector<float> samples_;
    std::vector<unsigned char> carry_;

    std::mutex mutex_;
    std::condition_variable arrived_;
    CaptureBuffer buffer_;                // guarded by mutex_
    std::size_t wanted_ = 0;              // guarded by mutex_: samples a waiting reader needs
    std::optional<std::string> failure_;  // guarded by mutex_
    std::chrono::steady_clock::time_point last_delivery_;  // guarded by mutex_

    // Pacing of silence (record() only): the time at which the frames handed
    // out so far would have been captured is anchor_ + frames_out_ / rate.
    std::chrono::steady_clock::time_point anchor_;
    std::int64_t frames_out_ = 0;

    std::shared_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;  // mainloop lock held
};

}  // namespace vorrelin::pulse

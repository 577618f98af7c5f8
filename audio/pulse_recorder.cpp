#include "audio/pulse_recorder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/settings.h"

namespace vorrelin::pulse {
namespace {

// A reader that comes back later than this is not owed the silence it missed.
constexpr std::chrono::milliseconds max_lag{250};
constexpr int max_pending_seconds = 10;

}  // namespace

PulseRecorder::PulseRecorder(const std::string& client_name, const std::string& source_name, int samplerate,
                             int channels)
    : samplerate_(samplerate),
      channels_(channels),
      max_pending_(static_cast<std::size_t>(samplerate > 0 ? samplerate : 0) *
                   static_cast<std::size_t>(channels > 0 ? channels : 0) * max_pending_seconds),
      connection_(client_name) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = static_cast<std::uint32_t>(samplerate);
    spec.channels = static_cast<std::uint8_t>(channels);
    if (samplerate <= 0 || channels <= 0 || channels > static_cast<int>(PA_CHANNELS_MAX) ||
        !pa_sample_spec_valid(&spec)) {
        throw std::invalid_argument("PulseAudio: unusable recording format");
    }

    PulseConnection::Lock lock(connection_);
    stream_ = pa_stream_new(connection_.context(), "Vorrelin capture", &spec, nullptr);
    if (stream_ == nullptr) {
        throw std::runtime_error("PulseAudio: cannot create a capture stream: " + connection_.last_error());
    }
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);

    // One chunk per delivery; without it the server sends about 2 s at a time.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize =
        static_cast<std::uint32_t>(CHUNK_SIZE * sizeof(float) * static_cast<std::size_t>(channels));
    // DONT_MOVE: a source that goes away must fail the stream, not hand it to another device.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_name.c_str(), &attr, flags) < 0) {
        const std::string why = connection_.last_error();
        close_stream();
        throw std::runtime_error("PulseAudio: cannot open the capture device: " + why);
    }
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
            const std::string why = connection_.last_error();
            close_stream();
            throw std::runtime_error("PulseAudio: cannot open the capture device: " + why);
        }
        connection_.wait();
    }
    anchor_ = std::chrono::steady_clock::now();
}

PulseRecorder::~PulseRecorder() {
    PulseConnection::Lock lock(connection_);
    close_stream();
}

void PulseRecorder::close_stream() noexcept {
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseRecorder::on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRecorder*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED) {
        self->fail("PulseAudio: the capture device failed or went away: " + self->connection_.last_error());
    } else if (state == PA_STREAM_TERMINATED) {
        self->fail("PulseAudio: the capture stream was closed by the server");
    }
    self->connection_.signal();
}

void PulseRecorder::on_read(pa_stream*, std::size_t, void* userdata) {
    static_cast<PulseRecorder*>(userdata)->take_readable();
}

void PulseRecorder::take_readable() {
    bool got = false;
    for (;;) {
        const void* data = nullptr;
        std::size_t nbytes = 0;
        if (pa_stream_peek(stream_, &data, &nbytes) < 0) {
            fail("PulseAudio: reading the capture stream failed: " + connection_.last_error());
            return;
        }
        if (nbytes == 0) break;  // nothing (more) to read; nothing to drop either
        const std::size_t count = nbytes / sizeof(float);
        {
            std::lock_guard lock(mutex_);
            const std::size_t at = pending_.size();
            pending_.resize(at + count, 0.0f);  // a hole (data == nullptr) stays silence
            if (data != nullptr) std::memcpy(pending_.data() + at, data, count * sizeof(float));
            if (pending_.size() > max_pending_) {
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(
                                                                        pending_.size() - max_pending_));
            }
        }
        pa_stream_drop(stream_);
        got = true;
    }
    if (got) arrived_.notify_all();
}

void PulseRecorder::fail(const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = why;
    }
    arrived_.notify_all();
}

std::vector<float> PulseRecorder::record(int numframes) {
    if (numframes < 0) throw std::invalid_argument("PulseAudio: negative frame count");
    const std::size_t wanted = static_cast<std::size_t>(numframes) * static_cast<std::size_t>(channels_);

    using std::chrono::nanoseconds;
    const auto now = std::chrono::steady_clock::now();
    frames_out_ += numframes;
    auto due = anchor_ + nanoseconds(frames_out_ * 1'000'000'000 / samplerate_);
    if (due < now - max_lag) {
        anchor_ = now - max_lag;
        frames_out_ = numframes;
        due = anchor_ + nanoseconds(frames_out_ * 1'000'000'000 / samplerate_);
    }

    std::unique_lock lock(mutex_);
    arrived_.wait_until(lock, due + silence_slack, [&] { return failure_ || pending_.size() >= wanted; });
    if (failure_) throw DeviceLost(*failure_);
    std::vector<float> block(wanted, 0.0f);
    const std::size_t take = std::min(wanted, pending_.size());
    std::copy_n(pending_.begin(), take, block.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    return block;
}

}  // namespace vorrelin::pulse

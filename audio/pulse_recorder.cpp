/*
 * Records one source through a PulseAudio stream and hands out blocks of exactly the size asked
 * for. The loop's thread takes what arrives, joins split frames, mixes down if needed and pushes
 * the samples into buffer_; record() runs on the reader's thread and takes them out, with mutex_
 * and arrived_ between the two. Against a silent source, record() falls back on a schedule counted
 * from anchor_ and returns silence at the pace of real time. A failure of the stream is stored by
 * the callbacks and thrown by the next record().
 */
#include "audio/pulse_recorder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "audio/pulse_server_state.h"
#include "common/settings.h"

namespace vorrelin::pulse {
namespace {

// A reader that comes back later than this is not owed the silence it missed.
constexpr std::chrono::milliseconds max_lag{250};

// Negative counts become 0 because the constructor sizes its buffer with this before it has
// checked the format.
std::size_t samples_of(int frames, int channels) {
    return static_cast<std::size_t>(frames > 0 ? frames : 0) *
           static_cast<std::size_t>(channels > 0 ? channels : 0);
}

}  // namespace

PulseRecorder::PulseRecorder(std::shared_ptr<PulseConnection> connection, const std::string& source_name,
                             int samplerate, int channels)
    : samplerate_(samplerate),
      channels_(channels),
      buffer_(samples_of(CHUNK_SIZE, channels), samples_of(backlog_chunks * CHUNK_SIZE, channels)),
      connection_(std::move(connection)) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = static_cast<std::uint32_t>(samplerate);
    spec.channels = static_cast<std::uint8_t>(channels);
    // The int values are checked as well as the spec because the casts can hide a bad one: 257
    // channels would become 1.
    if (samplerate <= 0 || channels <= 0 || channels > static_cast<int>(PA_CHANNELS_MAX) ||
        !pa_sample_spec_valid(&spec)) {
        throw std::invalid_argument("PulseAudio: unusable recording format");
    }

    PulseConnection::Lock lock(*connection_);
    // Servers differ in how they mix a stereo source down to one channel (PipeWire
    // sums, PulseAudio averages): take the source's own channels and average here.
    const SourceFormat format = read_source_format(*connection_, source_name);
    const pa_channel_map* channel_map = nullptr;
    // Applies to mono requests; for other channel counts the server does any conversion. The
    // source's own map goes along so that the channels arrive unmixed.
    if (channels == 1 && format.spec.channels > 1 && pa_channel_map_valid(&format.channel_map) != 0) {
        spec.channels = format.spec.channels;
        channel_map = &format.channel_map;
    }
    stream_channels_ = spec.channels;

    stream_ = pa_stream_new(connection_->context(), "Vorrelin capture", &spec, channel_map);
    if (stream_ == nullptr) {
        throw std::runtime_error("PulseAudio: cannot create a capture stream: " + connection_->last_error());
    }
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);

    // One chunk per delivery; without it the server sends about 2 s at a time.
    pa_buffer_attr attr{};
    // All ones leaves a field to the server. For a recording stream fragsize is the one that sets
    // the size of deliveries, and it is counted in the stream's channels, not in those handed to
    // the reader.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(samples_of(CHUNK_SIZE, stream_channels_) * sizeof(float));
    // DONT_MOVE: a source that goes away must fail the stream, not hand it to another device.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_name.c_str(), &attr, flags) < 0) {
        // Read before close_stream(), whose calls could change the context's last error.
        const std::string why = connection_->last_error();
        close_stream();
        throw std::runtime_error("PulseAudio: cannot open the capture device: " + why);
    }
    std::string why;
    {
        const PulseConnection::Deadline deadline(*connection_);
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) {
                why = connection_->last_error();
                break;
            }
            if (deadline.passed()) {
                why = "the sound server did not answer in time";
                break;
            }
            connection_->wait();
        }
    }
    if (!why.empty()) {
        // The destructor does not run when the constructor throws, so the stream, whose callbacks
        // point to this object, is closed here.
        close_stream();
        throw std::runtime_error("PulseAudio: cannot open the capture device: " + why);
    }
    // The clock starts once the stream is ready, so the time spent opening it is not owed as
    // silence.
    anchor_ = std::chrono::steady_clock::now();
    std::lock_guard guard(mutex_);
    last_delivery_ = anchor_;
}

PulseRecorder::~PulseRecorder() {
    // With the lock held no callback is running, and after close_stream() none will be. The lock
    // is released before connection_ is dropped, which may be the last reference and must not be
    // destroyed under the lock.
    PulseConnection::Lock lock(*connection_);
    close_stream();
}

void PulseRecorder::close_stream() noexcept {
    if (stream_ == nullptr) return;
    // The callbacks go first, so that closing the stream ourselves is not reported as a failure. A
    // second call does nothing, as stream_ is null by then.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseRecorder::on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRecorder*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Checked before the stream's state: the watchdog's disconnect ends the stream too, and would
    // otherwise pass for a lost device.
    if (self->connection_->stalled()) {
        self->fail("PulseAudio: the sound server stopped answering");
    } else if (state == PA_STREAM_FAILED) {
        self->fail("PulseAudio: the capture device failed or went away: " + self->connection_->last_error());
    } else if (state == PA_STREAM_TERMINATED) {
        self->fail("PulseAudio: the capture stream was closed by the server");
    }
    // Wakes the constructor, which waits for the stream to become ready or fail.
    self->connection_->signal();
}

void PulseRecorder::on_read(pa_stream*, std::size_t, void* userdata) {
    static_cast<PulseRecorder*>(userdata)->take_readable();
}

void PulseRecorder::take_readable() {
    // One callback may stand for several fragments, so the stream is read until it is empty.
    for (;;) {
        const void* data = nullptr;
        std::size_t nbytes = 0;
        if (pa_stream_peek(stream_, &data, &nbytes) < 0) {
            fail("PulseAudio: reading the capture stream failed: " + connection_->last_error());
            return;
        }
        if (nbytes == 0) break;  // nothing (more) to read; nothing to drop either
        deliver(data, nbytes);   // a hole (data == nullptr) becomes silence
        // The data belongs to the stream until dropped, so this follows deliver(). A hole has to
        // be dropped as well, or the next peek would return it again.
        pa_stream_drop(stream_);
    }
}

void PulseRecorder::deliver(const void* data, std::size_t nbytes) {
    const auto stream_channels = static_cast<std::size_t>(stream_channels_);
    const std::size_t frame_bytes = sizeof(float) * stream_channels;
    std::size_t frames = 0;
    if (data == nullptr) {
        // The rest of a split frame is lost in the hole; keeping its first half would shift every
        // later sample to the wrong channel.
        carry_.clear();
        frames = nbytes / frame_bytes;
        samples_.assign(frames * stream_channels, 0.0f);
    } else {
        // Whole frames only: a frame that a piece splits waits for its rest.
        const auto* bytes = static_cast<const unsigned char*>(data);
        carry_.insert(carry_.end(), bytes, bytes + nbytes);
        // A stereo frame takes 8 bytes, so a piece of 20 gives 2 frames and leaves 4 bytes, which
        // the next piece completes.
        frames = carry_.size() / frame_bytes;
        samples_.resize(frames * stream_channels);
        std::memcpy(samples_.data(), carry_.data(), frames * frame_bytes);
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(frames * frame_bytes));
    }
    // The constructor lets the two counts differ only when one channel was asked for.
    if (stream_channels_ != channels_) {
        // Down to one channel: the mean of the source's channels.
        for (std::size_t frame = 0; frame < frames; ++frame) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < stream_channels; ++c) sum += samples_[frame * stream_channels + c];
            // Averaging in place works because the write position never passes the frame being
            // read. Stereo 0.5 and -0.1 become 0.2.
            samples_[frame] = sum / static_cast<float>(stream_channels);
        }
        samples_.resize(frames);
    }

    bool complete = false;
    {
        // Taken while the loop's lock is held. Code that holds mutex_ must therefore not ask for
        // the loop's lock, or the two threads could block each other.
        std::lock_guard lock(mutex_);
        buffer_.push(samples_.data(), samples_.size());
        last_delivery_ = std::chrono::steady_clock::now();
        // wanted_ is 0 while no reader waits, so audio piling up between calls wakes nobody.
        complete = wanted_ > 0 && buffer_.size() >= wanted_;
    }
    // Only a whole block wakes the reader: one wake-up per chunk, not per piece.
    if (complete) arrived_.notify_one();
}

void PulseRecorder::fail(const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        // The first reason is kept, as later ones tend to follow from it.
        if (!failure_) failure_ = why;
    }
    arrived_.notify_all();
}

std::size_t PulseRecorder::pending_frames() {
    std::lock_guard lock(mutex_);
    // The buffer counts samples, so 320 of them in stereo are 160 frames.
    return buffer_.size() / static_cast<std::size_t>(channels_);
}

std::uint64_t PulseRecorder::dropped_frames() {
    std::lock_guard lock(mutex_);
    return buffer_.dropped() / static_cast<std::uint64_t>(channels_);
}

// anchor_ and frames_out_ are used outside mutex_, so calls must come from one thread at a time.
std::vector<float> PulseRecorder::record(int numframes) {
    if (numframes < 0) throw std::invalid_argument("PulseAudio: negative frame count");
    const std::size_t wanted = samples_of(numframes, channels_);

    using std::chrono::nanoseconds;
    const auto now = std::chrono::steady_clock::now();
    frames_out_ += numframes;
    // Counted from the anchor over the running total, so rounding does not add up. At 16000 Hz,
    // blocks of 1600 frames fall due 100 ms, 200 ms and 300 ms after it.
    auto due = anchor_ + nanoseconds(frames_out_ * 1'000'000'000 / samplerate_);
    if (due < now - max_lag) {
        // After a long pause the schedule restarts 250 ms back: a 100 ms block is then due 150 ms
        // ago, and at most that lag is made up, not the whole pause.
        anchor_ = now - max_lag;
        frames_out_ = numframes;
        due = anchor_ + nanoseconds(frames_out_ * 1'000'000'000 / samplerate_);
    }

    // Starts as silence, so samples that take() leaves unwritten are zero.
    std::vector<float> block(wanted, 0.0f);
    std::unique_lock lock(mutex_);
    buffer_.expect(wanted);
    wanted_ = wanted;
    for (;;) {
        // A failure ends the wait even when enough audio is buffered, and is thrown below in
        // preference to returning it.
        if (failure_ || buffer_.size() >= wanted) break;
        // Audio that keeps coming is waited for; a source that has been quiet
        // for a while gets silence at the pace of real time.
        const auto deadline = std::max(due, last_delivery_ + silence_slack);
        if (std::chrono::steady_clock::now() >= deadline) break;
        arrived_.wait_until(lock, deadline);
    }
    wanted_ = 0;
    if (failure_) throw DeviceLost(*failure_);
    buffer_.take(block.data(), wanted);
    return block;
}

}  // namespace vorrelin::pulse

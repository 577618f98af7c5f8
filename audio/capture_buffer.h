#pragma once
// The samples a capture stream has delivered and its reader has not taken yet.
//
// Audio is real time: the reader must always get recent audio, so the buffer
// keeps no standing backlog. It holds at most the reader's block plus a small
// backlog, dropping the oldest samples beyond that (as a sound card drops on
// overrun); and when the reader has found a whole chunk more than it asks for
// waiting at several reads in a row, it is handed the newest samples and the
// older audio is dropped. A lead that comes and goes with the server's
// delivery cycle is left alone. Drops are counted. Not thread-safe: its
// owner guards it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorrelin {

class CaptureBuffer {
public:
    // `chunk` is the reader's usual request and `backlog` what may wait beyond
    // it, both in samples; a larger request raises the limit for itself.
    CaptureBuffer(std::size_t chunk, std::size_t backlog);

    // The reader asks for `count` at a time from now on: room for that and the backlog.
    void expect(std::size_t count);
    // Appends `count` samples; null `samples` appends silence (a hole in the stream).
    void push(const float* samples, std::size_t count);
    // Reads in a row that find a lead of a whole chunk before it is dropped.
    static constexpr int lead_reads = 4;

    // Hands out up to `count` samples into `out`, oldest first, after dropping
    // a standing lead of a whole chunk or more; returns how many it wrote.
    // Call expect(count) first when `count` exceeds every earlier request.
    std::size_t take(float* out, std::size_t count);

    std::size_t size() const noexcept { return size_; }
    // The most it holds: the largest request so far (at least a chunk) and the backlog.
    std::size_t limit() const noexcept { return block_ + backlog_; }
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    void drop(std::size_t count) noexcept;

    const std::size_t chunk_;
    const std::size_t backlog_;
    std::size_t block_;
    std::vector<float> ring_;
    std::size_t head_ = 0;  // index of the oldest sample
    std::size_t size_ = 0;
    std::uint64_t dropped_ = 0;
    int reads_with_lead_ = 0;
};

}  // namespace vorrelin

/*
 * Keeps waiting samples in a ring described by the oldest index and a count, from which the write
 * position is derived. push() makes room by dropping the oldest, take() copies out from the front,
 * and expect() enlarges the ring for a bigger reader.
 */
#include "audio/capture_buffer.h"

#include <algorithm>

namespace vorrelin {

// A chunk of at least 1 keeps the ring non-empty, so the modulo operations never divide by zero.
CaptureBuffer::CaptureBuffer(std::size_t chunk, std::size_t backlog)
    : chunk_(std::max<std::size_t>(chunk, 1)), backlog_(backlog), block_(chunk_), ring_(block_ + backlog_) {}

void CaptureBuffer::drop(std::size_t count) noexcept {
    count = std::min(count, size_);
    head_ = (head_ + count) % ring_.size();
    size_ -= count;
    dropped_ += count;
}

void CaptureBuffer::expect(std::size_t count) {
    if (count <= block_) return;
    block_ = count;
    std::vector<float> bigger(block_ + backlog_);
    // Copying in age order undoes any wrap, so the head can restart at 0.
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
}

void CaptureBuffer::push(const float* samples, std::size_t count) {
    const std::size_t capacity = ring_.size();
    // With capacity 10, 4 samples held and 13 arriving, 4 + 3 are counted as dropped and the last
    // 10 stay.
    if (count >= capacity) {
        // Only the newest `capacity` samples of this piece can stay.
        dropped_ += size_ + (count - capacity);
        if (samples != nullptr) samples += count - capacity;
        count = capacity;
        head_ = 0;
        size_ = 0;
    } else if (size_ + count > capacity) {
        drop(size_ + count - capacity);
    }
    std::size_t tail = (head_ + size_) % capacity;
    for (std::size_t done = 0; done < count;) {
        // A run stops at the ring's end: 5 samples at tail 8 of 10 go in as 2, then 3 from index
        // 0.
        const std::size_t run = std::min(count - done, capacity - tail);
        if (samples != nullptr) {
            std::copy_n(samples + done, run, ring_.begin() + static_cast<std::ptrdiff_t>(tail));
        } else {
            std::fill_n(ring_.begin() + static_cast<std::ptrdiff_t>(tail), run, 0.0f);
        }
        done += run;
        tail = (tail + run) % capacity;
    }
    size_ += count;
}

std::size_t CaptureBuffer::take(float* out, std::size_t count) {
    expect(count);
    // A reader a whole chunk behind at several reads in a row gets the newest
    // samples: no lead stands. One that the next piece's delay undoes is kept.
    if (count > 0 && size_ >= count + chunk_) {
        // With a chunk and request of 100 and 250 waiting, the fourth such read drops 150.
        if (++reads_with_lead_ >= lead_reads) {
            drop(size_ - count);
            reads_with_lead_ = 0;
        }
    } else {
        reads_with_lead_ = 0;
    }
    const std::size_t given = std::min(count, size_);
    for (std::size_t done = 0; done < given;) {
        const std::size_t run = std::min(given - done, ring_.size() - head_);
        std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), run, out + done);
        done += run;
        head_ = (head_ + run) % ring_.size();
    }
    size_ -= given;
    return given;
}

}  // namespace vorrelin

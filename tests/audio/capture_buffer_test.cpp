// What a capture stream's buffer keeps and drops: at most the reader's block
// and a small backlog, and no lead of a whole chunk that stands.

#include "audio/capture_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorrelin {
namespace {

// With sizes this small, counted in samples, each case below can be traced by hand.
constexpr std::size_t chunk = 4;
// A larger request raises the limit: once 10 have been asked for, a push of 13 stays whole.
constexpr std::size_t backlog = 8;  // the limit is 12 while the reader asks for 4

// One step: push `count` samples numbered on from 1 (a hole when `hole`),
// or take `count`.
struct Step {
    enum Kind { push, hole, take } kind;
    std::size_t count;
};

struct BufferCase {
    std::string title;
    std::vector<Step> steps;
    // A take that finds too little hands out less, so an entry may be shorter than its step's
    // count, or empty.
    std::vector<std::vector<float>> taken;  // what each take handed out
    std::size_t size;                       // left at the end
    std::uint64_t dropped;
};

void PrintTo(const BufferCase& c, std::ostream* out) {
    *out << c.title;
}

class CaptureBufferCase : public ::testing::TestWithParam<BufferCase> {};

TEST_P(CaptureBufferCase, KeepsRecentAudioOnly) {
    CaptureBuffer buffer(chunk, backlog);
    float next = 1;
    std::vector<std::vector<float>> taken;
    for (const Step& step : GetParam().steps) {
        if (step.kind == Step::take) {
            // No push produces -1, so a sample that take() counts without writing it shows up in
            // the comparison.
            std::vector<float> out(step.count, -1.0f);
            out.resize(buffer.take(out.data(), step.count));
            taken.push_back(out);
        } else {
            std::vector<float> piece(step.count);
            // Holes use up numbers too: after 1, 2 and a hole of two, the next push would start at
            // 5.
            for (float& sample : piece) sample = next++;
            buffer.push(step.kind == Step::hole ? nullptr : piece.data(), piece.size());
        }
        // Checked after each step, since a buffer that overshoots and is cut later would pass a
        // check at the end; the limit is read afresh because a take can raise it.
        EXPECT_LE(buffer.size(), buffer.limit());
    }
    EXPECT_EQ(taken, GetParam().taken);
    EXPECT_EQ(buffer.size(), GetParam().size);
    EXPECT_EQ(buffer.dropped(), GetParam().dropped);
}

// In the burst case 20 samples meet a limit of 12, so 1 to 8 go at once. Each take then leaves 8
// behind, which is two whole chunks, and by the fourth take that lead, 21 to 28, is dropped as
// well: 16 in all, and the take gets 29 to 32.
const std::vector<BufferCase> buffer_cases{
    {"PiecesSmallerThanAChunkAllGoOn",
     {{Step::push, 3}, {Step::push, 3}, {Step::take, 4}, {Step::push, 3}, {Step::take, 4}},
     {{1, 2, 3, 4}, {5, 6, 7, 8}},
     1,
     0},
    {"ALeadBelowAChunkStays", {{Step::push, 7}, {Step::take, 4}}, {{1, 2, 3, 4}}, 3, 0},
    {"ALeadOfAWholeChunkThatStaysIsDropped",
     {{Step::push, 8},
      {Step::take, 4},
      {Step::push, 4},
      {Step::take, 4},
      {Step::push, 4},
      {Step::take, 4},
      {Step::push, 4},
      {Step::take, 4}},
     {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {17, 18, 19, 20}},
     0,
     4},
    {"ALeadThatComesAndGoesWithTheDeliveriesIsKept",
     {{Step::push, 8},
      {Step::take, 4},
      {Step::take, 4},
      {Step::push, 8},
      {Step::take, 4},
      {Step::take, 4},
      {Step::push, 8},
      {Step::take, 4},
      {Step::take, 4}},
     {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}, {17, 18, 19, 20}, {21, 22, 23, 24}},
     0,
     0},
    {"ABurstIsCutToTheLimitAndTheLeadItLeavesDropped",
     {{Step::push, 20},
      {Step::take, 4},
      {Step::push, 4},
      {Step::take, 4},
      {Step::push, 4},
      {Step::take, 4},
      {Step::push, 4},
      {Step::take, 4}},
     {{9, 10, 11, 12}, {13, 14, 15, 16}, {17, 18, 19, 20}, {29, 30, 31, 32}},
     0,
     16},
    {"ManySmallPiecesBeyondTheLimitDropTheOldest",
     {{Step::push, 5}, {Step::push, 5}, {Step::push, 5}},
     {},
     12,
     3},
    {"OrderSurvivesTheRingsWrap",
     {{Step::push, 10}, {Step::take, 4}, {Step::push, 5}, {Step::take, 4}, {Step::take, 4}, {Step::take, 4}},
     {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15}},
     0,
     0},
    {"ALargerRequestMakesRoomForItself",
     {{Step::take, 10}, {Step::push, 13}, {Step::take, 10}},
     {{}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
     3,
     0},
    {"AHoleIsSilence", {{Step::push, 2}, {Step::hole, 2}, {Step::take, 4}}, {{1, 2, 0, 0}}, 0, 0},
};

// The titles become part of the test names, so they must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CaptureBufferCase, ::testing::ValuesIn(buffer_cases),
                         [](const ::testing::TestParamInfo<BufferCase>& c) { return c.param.title; });

}  // namespace
}  // namespace vorrelin

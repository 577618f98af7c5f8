/*
 * Checks how float samples become 16-bit little-endian bytes. Single samples go through a table
 * that covers scaling, truncation, saturation and NaN, while whole buffers check the length, the
 * order and the empty input.
 */
#include "audio/pcm_chunk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/settings.h"

namespace vorrelin {
namespace {

struct SampleCase {
    float sample;
    unsigned char low;
    unsigned char high;
};

class PcmChunkSample : public ::testing::TestWithParam<SampleCase> {};

// Names the cases by index, since a value such as -0.5 holds characters that a test name may not:
// it runs as Case1.
std::string case_name(const ::testing::TestParamInfo<SampleCase>& info) {
    return "Case" + std::to_string(info.index);
}

TEST_P(PcmChunkSample, BecomesItsLittleEndianPair) {
    const float sample = GetParam().sample;
    const std::string bytes = to_pcm16_chunk(std::span<const float>(&sample, 1));
    ASSERT_EQ(bytes.size(), 2u);
    // Without the cast a signed char holding 0xFF would compare as -1, not 255.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), GetParam().low);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), GetParam().high);
}

// The scale is 32767 with the fraction cut off: 0.5 gives 16383.5, so 16383 or 0x3FFF, stored as
// FF 3F. Its negative is 0xC001, stored as 01 C0.
INSTANTIATE_TEST_SUITE_P(Samples, PcmChunkSample,
                         ::testing::Values(SampleCase{0.5f, 0xFF, 0x3F},   // 16383
                                           SampleCase{-0.5f, 0x01, 0xC0},  // -16383
                                           SampleCase{1.0f, 0xFF, 0x7F},   // 32767
                                           SampleCase{-1.0f, 0x01, 0x80},  // -32767, never -32768
                                           SampleCase{0.0f, 0x00, 0x00}, SampleCase{-0.0f, 0x00, 0x00},
                                           SampleCase{0.00002f, 0x00, 0x00},  // 0.655 truncates to 0
                                           SampleCase{-0.00004f, 0xFF,
                                                      0xFF},              // -1.31 truncates toward zero to -1
                                           SampleCase{1.5f, 0xFF, 0x7F},  // saturated
                                           SampleCase{-3.0f, 0x01, 0x80},
                                           SampleCase{std::numeric_limits<float>::infinity(), 0xFF, 0x7F},
                                           SampleCase{-std::numeric_limits<float>::infinity(), 0x01, 0x80},
                                           SampleCase{std::numeric_limits<float>::quiet_NaN(), 0x00, 0x00}),
                         case_name);

// Holds just while CHUNK_BYTES is twice CHUNK_SIZE, as each sample takes two bytes.
TEST(PcmChunk, SilentChunkIs1024ZeroBytes) {
    const std::vector<float> silence(CHUNK_SIZE, 0.0f);
    EXPECT_EQ(to_pcm16_chunk(silence), std::string(CHUNK_BYTES, '\0'));
}

// The pairs follow each other without header or padding, and no samples give no bytes.
TEST(PcmChunk, KeepsSampleOrder) {
    const std::vector<float> samples{0.5f, -0.5f, 1.0f};
    EXPECT_EQ(to_pcm16_chunk(samples), std::string("\xFF\x3F\x01\xC0\xFF\x7F", 6));
    EXPECT_TRUE(to_pcm16_chunk({}).empty());
}

}  // namespace
}  // namespace vorrelin

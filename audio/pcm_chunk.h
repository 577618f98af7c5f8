#pragma once
// Float samples to the 16-bit little-endian PCM that the speech service takes.

#include <span>
#include <string>

namespace vorrelin {

// Each sample times 32767 (in float), saturated to [-32767, 32767] and truncated
// toward zero; NaN becomes 0. Two bytes per sample, low byte first. The clamp
// is what keeps out-of-range samples from undefined float-to-int conversion.
std::string to_pcm16_chunk(std::span<const float> samples);

}  // namespace vorrelin

/*
 * Fills a string sized up front, splitting each value by shifts, so the bytes don't depend on the
 * host's byte order.
 */
#include "audio/pcm_chunk.h"

#include <cmath>
#include <cstdint>

namespace vorrelin {

std::string to_pcm16_chunk(std::span<const float> samples) {
    std::string bytes(samples.size() * 2, '\0');
    std::size_t at = 0;
    for (const float sample : samples) {
        float scaled = sample * 32767.0f;
        if (std::isnan(scaled)) scaled = 0.0f;
        if (scaled > 32767.0f) scaled = 32767.0f;
        if (scaled < -32767.0f) scaled = -32767.0f;
        // A sample of -0.5 scales to -16383.5, truncates to -16383 (0xC001) and leaves bytes 01
        // C0.
        const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
        bytes[at++] = static_cast<char>(value & 0xFF);
        bytes[at++] = static_cast<char>(value >> 8);
    }
    return bytes;
}

}  // namespace vorrelin

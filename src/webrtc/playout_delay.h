#pragma once
// The playout-delay RTP header extension. A remote screen is not a film: the
// viewer should show each picture as soon as it is decoded instead of
// smoothing playback against the frames' timestamps, which on a screen that
// sends one frame a second when idle holds a fresh change back for up to
// several hundred milliseconds. A minimum and maximum delay of zero asks a
// receiver that knows the extension for exactly that.
#include <array>
#include <cstdint>

namespace kvd {

inline constexpr const char* kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The id our offer gives the extension.
inline constexpr int kPlayoutDelayOfferId = 5;

// Minimum and maximum delay, each in 12 bits of 10 ms units (values beyond
// 40.95 s are capped, negative ones count as zero).
inline std::array<uint8_t, 3> encodePlayoutDelay(int minMs, int maxMs) {
    auto units = [](int ms) {
        const int u = ms <= 0 ? 0 : ms / 10;
        return static_cast<uint32_t>(u > 0xFFF ? 0xFFF : u);
    };
    const uint32_t v = units(minMs) << 12 | units(maxMs);
    return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

}  // namespace kvd

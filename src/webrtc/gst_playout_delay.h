#pragma once
// The playout-delay RTP header extension. A remote screen is not a film: the
// viewer should show each picture as soon as it is decoded instead of
// smoothing playback against the frames' timestamps, which on a screen that
// sends one frame a second when idle holds a fresh change back for up to
// several hundred milliseconds. A minimum and maximum delay of zero asks a
// receiver that knows the extension for exactly that; the payloader writes it
// into every packet it sends.
#include <gst/rtp/gstrtphdrext.h>

namespace kvd {

inline constexpr const char* kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The id our offer gives the extension.
inline constexpr int kPlayoutDelayOfferId = 5;

// A new extension object (floating reference) with the given id, asking for
// a playout delay of zero.
GstRTPHeaderExtension* newPlayoutDelayExtension(guint id);

}  // namespace kvd

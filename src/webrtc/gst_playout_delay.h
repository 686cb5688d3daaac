#pragma once
// GStreamer side of the playout-delay header extension: an RTP header
// extension element the payloader writes into every packet it sends.
#include <gst/rtp/gstrtphdrext.h>

namespace kvd {

// A new extension object (floating reference) with the given id, asking for
// a playout delay of zero.
GstRTPHeaderExtension* newPlayoutDelayExtension(guint id);

}  // namespace kvd

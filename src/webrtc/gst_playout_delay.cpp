/*
 * Defines a GStreamer RTP header extension type that writes a minimum and maximum playout delay of
 * zero into each packet it is asked to fill, and accepts received copies without reading them.
 * playoutDelayType registers the GObject type on first use, and classInit fills its class table
 * with the callbacks below. newPlayoutDelayExtension creates an instance of that type and sets its
 * id.
 */
#include "webrtc/gst_playout_delay.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace kvd {

namespace {

// Minimum and maximum delay, 12 bits each in 10 ms units: both zero.
constexpr std::array<uint8_t, 3> kPlayoutDelayZero{0, 0, 0};

struct PlayoutDelayExt {
    GstRTPHeaderExtension parent;
};

struct PlayoutDelayExtClass {
    GstRTPHeaderExtensionClass parent;
};

// Both the one-byte and the two-byte header forms are offered, and the three-byte payload fits
// either one.
GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
    return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                   GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) {
    return kPlayoutDelayZero.size();
}

gssize write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
             guint8* data, gsize size) {
    // A negative return reports a failed write when the payloader offers fewer than the three
    // bytes the payload needs.
    if (size < kPlayoutDelayZero.size()) return -1;
    std::memcpy(data, kPlayoutDelayZero.data(), kPlayoutDelayZero.size());
    return static_cast<gssize>(kPlayoutDelayZero.size());
}

// We only send the extension; one that arrives is accepted and ignored.
gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize,
              GstBuffer*) {
    return TRUE;
}

// The empty string passes no extension attributes to the caps helper.
gboolean setCapsFromAttributes(GstRTPHeaderExtension* ext, GstCaps* caps) {
    return gst_rtp_header_extension_set_caps_from_attributes_helper(ext, caps, "");
}

void classInit(gpointer klass, gpointer) {
    auto* ext = static_cast<GstRTPHeaderExtensionClass*>(klass);
    ext->get_supported_flags = supportedFlags;
    ext->get_max_size = maxSize;
    ext->write = write;
    ext->read = read;
    ext->set_caps_from_attributes = setCapsFromAttributes;
    gst_element_class_set_static_metadata(
        GST_ELEMENT_CLASS(klass), "Playout delay", GST_RTP_HDREXT_ELEMENT_CLASS,
        "Asks the receiver to show frames at once", "kelvandrum-remote");
    gst_rtp_header_extension_class_set_uri(ext, kPlayoutDelayUri);
}

GType playoutDelayType() {
    // The lambda runs once under C++ rules for initialising function-local statics, even when
    // several threads call at once, so the type is registered only once per process.
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(PlayoutDelayExtClass);
        info.class_init = classInit;
        info.instance_size = sizeof(PlayoutDelayExt);
        return g_type_register_static(GST_TYPE_RTP_HEADER_EXTENSION, "KvdPlayoutDelayExt", &info,
                                      static_cast<GTypeFlags>(0));
    }();
    return type;
}

}  // namespace

GstRTPHeaderExtension* newPlayoutDelayExtension(guint id) {
    auto* ext = GST_RTP_HEADER_EXTENSION(g_object_new(playoutDelayType(), nullptr));
    gst_rtp_header_extension_set_id(ext, id);
    return ext;
}

}  // namespace kvd

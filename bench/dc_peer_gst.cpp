// A bare webrtcbin data-channel peer for the file transfer benchmark: what
// webrtcbin's SCTP stack gives without the engine (no file protocol, no disk,
// no hashing), so that the engine's transfer rates can be read against the
// library's own as well as against the browser's.
//
// It offers one reliable, ordered channel "bench" with every candidate in the
// SDP: stdout carries {"offer": SDP}, stdin takes {"answer": SDP}. On the
// channel, a text "send N" makes it send N bytes in 16 KiB messages with the
// engine's back-pressure rule (pause above 256 KiB buffered, resume below
// 128 KiB); binary messages are counted, and when a text "expect N" was
// received it answers "got N" once N bytes arrived.
//
//   bench_dc_peer_gst
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

constexpr uint64_t kMessageBytes = 16384;
constexpr uint64_t kPauseAbove = 262144;
constexpr uint64_t kResumeBelow = 131072;
// As the engine asks for on its ICE sockets (the kernel caps it).
constexpr int kIceReceiveBufferBytes = 2 * 1024 * 1024;

GstElement* gWebrtc = nullptr;
GstWebRTCDataChannel* gChannel = nullptr;
GMainLoop* gLoop = nullptr;
std::mutex gMu;
std::condition_variable gCv;
bool gOfferSent = false;
std::atomic<uint64_t> gReceived{0};
std::atomic<uint64_t> gExpected{0};
std::atomic<bool> gStopping{false};
std::thread gSender;

void emit(const Json& j) {
    static std::mutex outMu;
    std::lock_guard<std::mutex> lk(outMu);
    std::cout << j.dump() << std::endl;
}

void sendText(const std::string& text) {
    g_signal_emit_by_name(gChannel, "send-string", text.c_str());
}

uint64_t buffered() {
    guint64 v = 0;
    g_object_get(gChannel, "buffered-amount", &v, nullptr);
    return v;
}

void sendBytes(uint64_t total) {
    std::vector<uint8_t> block(kMessageBytes, 0x5a);
    GBytes* msg = g_bytes_new_static(block.data(), block.size());
    uint64_t sent = 0;
    while (sent < total && !gStopping) {
        if (buffered() > kPauseAbove) {
            std::unique_lock<std::mutex> lk(gMu);
            // Woken by on-buffered-amount-low; the timeout is the engine's
            // own pump interval.
            gCv.wait_for(lk, std::chrono::milliseconds(10),
                         [] { return gStopping.load() || buffered() < kResumeBelow; });
            continue;
        }
        g_signal_emit_by_name(gChannel, "send-data", msg);
        sent += kMessageBytes;
    }
    g_bytes_unref(msg);
}

void onBufferedLow(GstWebRTCDataChannel*, gpointer) {
    std::lock_guard<std::mutex> lk(gMu);
    gCv.notify_all();
}

void onMessageData(GstWebRTCDataChannel*, GBytes* data, gpointer) {
    const uint64_t got = gReceived += data ? g_bytes_get_size(data) : 0;
    uint64_t want = gExpected.load();
    if (want && got >= want && gExpected.compare_exchange_strong(want, 0))
        sendText("got " + std::to_string(got));
}

void onMessageString(GstWebRTCDataChannel*, gchar* text, gpointer) {
    const std::string s = text ? text : "";
    if (s.rfind("send ", 0) == 0) {
        const uint64_t n = std::stoull(s.substr(5));
        if (gSender.joinable()) gSender.join();
        gSender = std::thread(sendBytes, n);
    } else if (s.rfind("expect ", 0) == 0) {
        gReceived = 0;
        gExpected = std::stoull(s.substr(7));
    }
}

gboolean setIceReceiveBuffer(gpointer) {
    GObject* sctp = nullptr;
    g_object_get(gWebrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp) return G_SOURCE_REMOVE;
    GObject* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    GObject* ice = nullptr;
    if (dtls) g_object_get(dtls, "transport", &ice, nullptr);
    if (ice && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "receive-buffer-size"))
        g_object_set(ice, "receive-buffer-size", kIceReceiveBufferBytes, nullptr);
    if (ice) g_object_unref(ice);
    if (dtls) g_object_unref(dtls);
    g_object_unref(sctp);
    std::cerr << "[dc-peer] channel open\n";
    return G_SOURCE_REMOVE;
}

// On webrtcbin's thread, which holds the lock that reading webrtcbin's
// properties takes: the transports are looked up from the main loop.
void onChannelOpen(GstWebRTCDataChannel*, gpointer) {
    g_idle_add(setIceReceiveBuffer, nullptr);
}

// The offer goes out once gathering is complete, with every candidate in it.
void maybeSendOffer() {
    GstWebRTCICEGatheringState state;
    g_object_get(gWebrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(gWebrtc, "local-description", &local, nullptr);
    if (!local) return;
    gchar* text = gst_sdp_message_as_text(local->sdp);
    gst_webrtc_session_description_free(local);
    {
        std::lock_guard<std::mutex> lk(gMu);
        if (gOfferSent) {
            g_free(text);
            return;
        }
        gOfferSent = true;
    }
    emit({{"offer", text}});
    g_free(text);
}

void onGatheringState(GObject*, GParamSpec*, gpointer) {
    maybeSendOffer();
}

void onOfferCreated(GstPromise* promise, gpointer) {
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    if (!offer) {
        std::cerr << "[dc-peer] no offer\n";
        return;
    }
    g_signal_emit_by_name(gWebrtc, "set-local-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
    maybeSendOffer();
}

// Only once the pipeline plays: an offer set as the local description
// earlier (on-negotiation-needed fires at READY) may never start gathering.
gboolean createOffer(gpointer) {
    GstPromise* p = gst_promise_new_with_change_func(onOfferCreated, nullptr, nullptr);
    g_signal_emit_by_name(gWebrtc, "create-offer", nullptr, p);
    return G_SOURCE_REMOVE;
}

gboolean handleLine(gpointer data) {
    std::unique_ptr<std::string> line(static_cast<std::string*>(data));
    Json m = Json::parse(*line, nullptr, false);
    if (!m.is_object() || !m.contains("answer") || !m["answer"].is_string()) return G_SOURCE_REMOVE;
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(m["answer"].get<std::string>().c_str(), &sdp);
    if (sdp) {
        GstWebRTCSessionDescription* answer =
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        g_signal_emit_by_name(gWebrtc, "set-remote-description", answer, nullptr);
        gst_webrtc_session_description_free(answer);
    }
    return G_SOURCE_REMOVE;
}

gboolean quit(gpointer) {
    g_main_loop_quit(gLoop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    GstElement* pipe = gst_pipeline_new("dc-peer");
    gWebrtc = gst_element_factory_make("webrtcbin", "wb");
    if (!pipe || !gWebrtc) {
        std::cerr << "[dc-peer] no webrtcbin\n";
        return 1;
    }
    g_object_set(gWebrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipe), gWebrtc);
    g_signal_connect(gWebrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), nullptr);
    gLoop = g_main_loop_new(nullptr, FALSE);
    gst_element_set_state(pipe, GST_STATE_READY);
    GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    g_signal_emit_by_name(gWebrtc, "create-data-channel", "bench", opts, &gChannel);
    gst_structure_free(opts);
    if (!gChannel) {
        std::cerr << "[dc-peer] no data channel\n";
        return 1;
    }
    g_object_set(gChannel, "buffered-amount-low-threshold", guint64{kResumeBelow}, nullptr);
    g_signal_connect(gChannel, "on-open", G_CALLBACK(onChannelOpen), nullptr);
    g_signal_connect(gChannel, "on-message-data", G_CALLBACK(onMessageData), nullptr);
    g_signal_connect(gChannel, "on-message-string", G_CALLBACK(onMessageString), nullptr);
    g_signal_connect(gChannel, "on-buffered-amount-low", G_CALLBACK(onBufferedLow), nullptr);
    if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::cerr << "[dc-peer] cannot start the pipeline\n";
        return 1;
    }
    g_idle_add(createOffer, nullptr);
    std::thread reader([] {
        std::string line;
        while (std::getline(std::cin, line)) g_idle_add(handleLine, new std::string(line));
        g_idle_add(quit, nullptr);
    });
    g_main_loop_run(gLoop);
    gStopping = true;
    gCv.notify_all();
    if (gSender.joinable()) gSender.join();
    gst_element_set_state(pipe, GST_STATE_NULL);
    g_object_unref(gChannel);
    gst_object_unref(pipe);
    reader.detach();
    return 0;
}

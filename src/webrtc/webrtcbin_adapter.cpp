// The WebRTC adapter over GStreamer's webrtcbin.
//
// Per peer connection: appsrc ! rtph264pay ! webrtcbin in one pipeline. Every
// webrtcbin signal, promise reply and bus message arrives on a GStreamer
// thread; they are turned into tasks for a dispatch thread of our own, which
// is where every callback of the adapter runs. Promises are only ever waited
// for on our threads, never on webrtcbin's.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "webrtc/gst_playout_delay.h"
#include "webrtc/rtc_adapter.h"
#include "webrtc/sctp_reassembly.h"
#include "webrtc/sdp_guard.h"

namespace kvd {

namespace {

// The first offer of a process makes a DTLS certificate: on a loaded machine
// that alone has taken more than 5 s.
constexpr auto kPromiseTimeout = std::chrono::seconds(15);
// Written into the offer's application section as a=max-message-size, and also used as the size
// cap of each channel's message assembler.
constexpr uint64_t kSctpMaxMessageBytes = 262144;
// Requested through the ICE transport's receive-buffer-size property in countReceivedPackets.
constexpr guint kIceReceiveBufferBytes = 2 * 1024 * 1024;
// Messages of one channel waiting for our dispatch thread: a viewer that
// floods faster than the handlers run loses its oldest messages, never our
// memory.
constexpr size_t kInboundQueueMessages = 1024;
// The two caps work together. A new message evicts the oldest ones while the queue holds 1024
// messages or its bytes plus the new message would pass 4 MiB; one oversized message is still
// queued once the queue is empty.
constexpr size_t kInboundQueueBytes = 4 * 1024 * 1024;
// pump hands at most this many messages to the callbacks before it posts itself again.
constexpr size_t kInboundBatch = 32;
// The manager creates its channels back to back; the offer waits until
// creations have been quiet this long so that they all share one negotiation.
constexpr int64_t kChannelSettleUs = 15000;

// Microseconds on the steady clock; used only for differences, such as the channel settle time.
int64_t monoUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// --- logging -------------------------------------------------------------------

void gstLogToLogger(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                    const gchar* function, gint line, GObject*, GstDebugMessage* message,
                    gpointer) {
    // Messages more detailed than their category's threshold are not logged.
    if (level > gst_debug_category_get_threshold(category)) return;
    const gchar* text = gst_debug_message_get(message);
    const char* cat = gst_debug_category_get_name(category);
    switch (level) {
        case GST_LEVEL_ERROR:
            logger().error("[gst] {} {}:{} {}: {}", cat, file, line, function, text);
            break;
        case GST_LEVEL_WARNING:
        case GST_LEVEL_FIXME:
            logger().warn("[gst] {} {}: {}", cat, function, text);
            break;
        case GST_LEVEL_INFO:
            logger().info("[gst] {} {}: {}", cat, function, text);
            break;
        default:
            logger().debug("[gst] {} {}: {}", cat, function, text);
            break;
    }
}

void glibLogToLogger(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    // A null domain is logged as 'glib' and a null message as empty text, so the formatter never
    // receives a null pointer.
    const char* d = domain ? domain : "glib";
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        logger().error("[glib] {}: {}", d, message ? message : "");
    else if (level & G_LOG_LEVEL_WARNING)
        logger().warn("[glib] {}: {}", d, message ? message : "");
    else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        logger().info("[glib] {}: {}", d, message ? message : "");
    else
        logger().debug("[glib] {}: {}", d, message ? message : "");
}

void glibPrintToLogger(const gchar* text) {
    logger().info("[glib] {}", text ? text : "");
}

// Standard output carries only status records: nothing of GLib or
// GStreamer may reach it.
void ensureGstInitialised() {
    // call_once gives every peer connection one shared initialisation, whichever thread creates
    // the first connection.
    static std::once_flag once;
    std::call_once(once, [] {
        // The GLib handlers are installed before gst_init, so messages printed during
        // initialisation already go to the logger.
        g_log_set_default_handler(glibLogToLogger, nullptr);
        g_set_print_handler(glibPrintToLogger);
        g_set_printerr_handler(glibPrintToLogger);
        gst_init(nullptr, nullptr);
        // Removing the default log function, which writes to stderr, leaves gstLogToLogger as the
        // only sink.
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(gstLogToLogger, nullptr, nullptr);
        // When GST_DEBUG is not set, only warnings and errors pass; when it is set, the thresholds
        // gst_init read from it are kept.
        if (!std::getenv("GST_DEBUG")) gst_debug_set_default_threshold(GST_LEVEL_WARNING);
        logger().info("[webrtc] GStreamer {} initialised", gst_version_string());
    });
}

// Escapes every byte except letters, digits and '-', '.', '_', '~', so a TURN username or password
// containing ':' or '@' cannot break the user:password@host layout; 'a@b' becomes 'a%40b'.
std::string percentEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string hostForUri(const std::string& host) {
    // A host containing ':' is treated as IPv6 and bracketed, so '::1' becomes '[::1]' and the
    // ':port' that follows stays unambiguous.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Lets optional properties be read or set only where the object's class declares them; a null
// object gives false.
bool hasProperty(gpointer obj, const char* name) {
    return obj && g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

// Replies of webrtcbin promises, waited for on our own threads with a bound.
class PromiseWaiter {
  public:
    // The change function runs on whichever thread replies to, interrupts or expires the promise.
    // It only sets done_ under mu_ and wakes the waiter.
    PromiseWaiter() {
        promise_ = gst_promise_new_with_change_func(
            [](GstPromise*, gpointer self) {
                auto* w = static_cast<PromiseWaiter*>(self);
                std::lock_guard lk(w->mu_);
                w->done_ = true;
                w->cv_.notify_all();
            },
            this, nullptr);
    }
    ~PromiseWaiter() { gst_promise_unref(promise_); }
    GstPromise* promise() { return promise_; }
    // Returns the reply structure (owned by the promise) or throws.
    const GstStructure* wait(const char* what) {
        std::unique_lock lk(mu_);
        // After 15 s the promise is interrupted, and the waiter still blocks until the change
        // function has run, so that function never touches a destroyed waiter; only then is the
        // timeout thrown.
        if (!cv_.wait_for(lk, kPromiseTimeout, [this] { return done_; })) {
            lk.unlock();
            gst_promise_interrupt(promise_);
            lk.lock();
            cv_.wait(lk, [this] { return done_; });
            throw RtcError(std::string(what) + " timed out");
        }
        lk.unlock();
        // done_ is already true here, so this returns at once with the final result; any result
        // other than REPLIED, such as interrupted or expired, counts as a failure.
        if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED)
            throw RtcError(std::string(what) + " failed");
        const GstStructure* reply = gst_promise_get_reply(promise_);
        // A reply that carries an 'error' field becomes an RtcError with that message, and the
        // GError copied out by gst_structure_get is freed first.
        if (reply && gst_structure_has_field(reply, "error")) {
            GError* err = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
            std::string msg = std::string(what) + ": " + (err ? err->message : "error");
            if (err) g_error_free(err);
            throw RtcError(msg);
        }
        // The returned structure stays valid only while this waiter, and with it the promise, is
        // alive.
        return reply;
    }

  private:
    GstPromise* promise_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

// A single thread running posted tasks in order. Its state is shared with the
// thread so that the owner may be destroyed on the dispatch thread itself.
class Dispatcher {
  public:
    // The thread captures the state by shared_ptr, so a thread detached in stop keeps that state
    // alive after the Dispatcher is gone.
    Dispatcher() : state_(std::make_shared<State>()) {
        thread_ = std::thread([s = state_] { run(*s); });
    }
    ~Dispatcher() { stop(); }
    void post(std::function<void()> fn) {
        std::lock_guard lk(state_->mu);
        // Tasks posted after stop are discarded without notice.
        if (state_->stopping) return;
        state_->tasks.push_back(std::move(fn));
        state_->cv.notify_one();
    }
    // Drops what is queued; joins unless called from the dispatch thread
    // itself, which then ends after its current task.
    void stop() {
        // Dropped tasks are destroyed outside the lock, when this local goes out of scope, so
        // their destructors may post or lock without deadlocking.
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lk(state_->mu);
            state_->stopping = true;
            dropped.swap(state_->tasks);
            state_->cv.notify_one();
        }
        if (!thread_.joinable()) return;
        // A thread cannot join itself, so a stop from inside a task detaches instead; the running
        // task finishes, and run then sees stopping and returns.
        if (std::this_thread::get_id() == thread_.get_id())
            thread_.detach();
        else
            thread_.join();
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    static void run(State& s) {
        std::unique_lock lk(s.mu);
        while (true) {
            s.cv.wait(lk, [&s] { return s.stopping || !s.tasks.empty(); });
            // stopping takes priority over queued work: after stop, no further task starts even if
            // some remain queued.
            if (s.stopping) return;
            auto fn = std::move(s.tasks.front());
            s.tasks.pop_front();
            // The lock is released while the task runs, so the task and other threads can keep
            // posting.
            lk.unlock();
            try {
                fn();
            } catch (const std::exception& e) {
                logger().error("[webrtc] callback threw: {}", e.what());
            } catch (...) {
                logger().error("[webrtc] callback threw: unknown");
            }
            // The task, with its captures, is destroyed before the lock is taken again, so a
            // destructor run here, such as that of a PeerCore's last reference, does not run under
            // mu.
            fn = nullptr;
            lk.lock();
        }
    }
    std::shared_ptr<State> state_;
    std::thread thread_;
};

class PeerCore;

// --- data channel ------------------------------------------------------------

class GstDataChannel final : public RtcDataChannel,
                             public std::enable_shared_from_this<GstDataChannel> {
  public:
    // The destructor unrefs ch_, so the constructor takes over one reference held by the caller.
    GstDataChannel(GstWebRTCDataChannel* ch, std::string label, RtcDataChannelCallbacks cb,
                   std::weak_ptr<PeerCore> core)
        : ch_(ch), label_(std::move(label)), cb_(std::move(cb)), core_(std::move(core)) {}
    ~GstDataChannel() override {
        disconnectSignals();
        gst_object_unref(ch_);
    }

    void connectSignals();
    // Disconnecting each handler also runs its destroy notify, which deletes that handler's
    // ChannelSignalContext.
    void disconnectSignals() {
        std::lock_guard lk(mu_);
        for (gulong id : handlers_) g_signal_handler_disconnect(ch_, id);
        handlers_.clear();
    }

    std::string label() const override { return label_; }
    bool isOpen() const override {
        // A channel closed locally reports closed at once, without waiting for webrtcbin's
        // ready-state to change.
        if (forcedClosed_) return false;
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(ch_, "ready-state", &state, nullptr);
        return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    }
    void close() override {
        forcedClosed_ = true;
        gst_webrtc_data_channel_close(ch_);
    }
    void sendText(const std::string& text) override {
        if (!isOpen()) throw RtcError("DataChannel is closed");
        GError* err = nullptr;
        if (!gst_webrtc_data_channel_send_string_full(ch_, text.c_str(), &err)) throwError(err);
    }
    void sendBinary(std::vector<uint8_t> bytes) override {
        if (!isOpen()) throw RtcError("DataChannel is closed");
        // The bytes are moved to the heap and the GBytes frees them through its free function when
        // its last reference goes, so the send needs no copy.
        auto* heap = new std::vector<uint8_t>(std::move(bytes));
        GBytes* data = g_bytes_new_with_free_func(
            heap->data(), heap->size(),
            [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, heap);
        GError* err = nullptr;
        const gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, data, &err);
        // Only our own reference is dropped here; any reference the send took keeps the vector
        // alive.
        g_bytes_unref(data);
        if (!ok) throwError(err);
    }
    uint64_t bufferedAmount() const override {
        guint64 amount = 0;
        g_object_get(ch_, "buffered-amount", &amount, nullptr);
        return amount;
    }
    uint64_t maxMessageSize() const override;

    // Events, already on the dispatch thread.
    void deliverOpen() {
        // exchange limits onOpen to a single call even if on-open is posted twice, and a channel
        // already closed by us never reports open.
        if (!forcedClosed_ && !openDelivered_.exchange(true) && cb_.onOpen) cb_.onOpen();
    }
    void deliverClosed() {
        // Whether the close comes from webrtcbin's on-close or from forceClosed, onClosed runs
        // once.
        if (!closedDelivered_.exchange(true) && cb_.onClosed) cb_.onClosed();
    }
    void deliverError(const std::string& e) {
        if (cb_.onError) cb_.onError(e);
    }
    // A piece from webrtcbin's thread: joined into whole messages, which
    // wait in the bounded queue for the dispatch thread.
    void receivePiece(bool text, const uint8_t* data, size_t size);
    // On the dispatch thread: hands a batch of queued messages to the callbacks.
    void pump();
    // The transport went away underneath: the channel is closed for us.
    void forceClosed() {
        // The flag is set first, so isOpen turns false and pump skips queued messages before
        // onClosed runs.
        forcedClosed_ = true;
        gst_webrtc_data_channel_close(ch_);
        deliverClosed();
    }

  private:
    // Frees the GError before throwing, so callers hand over ownership of err.
    [[noreturn]] static void throwError(GError* err) {
        std::string msg = err ? err->message : "send failed";
        if (err) g_error_free(err);
        throw RtcError(msg);
    }

    struct Inbound {
        bool text = false;
        std::string bytes;
    };
    void schedulePump();

    // Our own reference to webrtcbin's channel object, released in the destructor.
    GstWebRTCDataChannel* ch_;
    std::string label_;
    RtcDataChannelCallbacks cb_;
    // Weak, so a channel the application keeps does not keep the peer connection alive; events
    // that arrive after the core is gone are dropped.
    std::weak_ptr<PeerCore> core_;
    std::mutex mu_;
    std::vector<gulong> handlers_;
    // Inbound path, guarded by inMu_.
    std::mutex inMu_;
    // Shared with the SCTP pad probe; copied from the core when the first piece arrives.
    std::shared_ptr<SctpMessageTracker> tracker_;
    std::optional<DataChannelAssembler> assembler_;
    // SCTP stream id of this channel, read from the 'id' property when the first piece arrives.
    int streamId_ = -1;
    std::deque<Inbound> inbound_;
    size_t inboundBytes_ = 0;
    uint64_t inboundDropped_ = 0;
    // True while a pump task is posted or running, so each burst of pieces posts one pump rather
    // than one per message.
    bool pumpScheduled_ = false;
    // Warnings about drops and mismatches are logged only when shouldLog agrees, which keeps a
    // flood from repeating them without end.
    LogThinner dropLog_{3, 90};
    LogThinner mismatchLog_{3, 90};
    // The last skipped() count already reported, so each new skip is warned about once.
    uint64_t skippedSeen_ = 0;
    std::atomic<bool> forcedClosed_{false};
    std::atomic<bool> openDelivered_{false};
    std::atomic<bool> closedDelivered_{false};
};

// --- video track ---------------------------------------------------------------

class GstVideoTrack final : public RtcVideoTrack {
  public:
    // Holds its own references: a frame may be pushed while the connection closes.
    GstVideoTrack(GstElement* appsrc, GstElement* pipeline)
        : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))),
          pipeline_(GST_ELEMENT(gst_object_ref(pipeline))) {}
    ~GstVideoTrack() override {
        gst_object_unref(appsrc_);
        gst_object_unref(pipeline_);
    }
    bool isOpen() const override { return open_ && !closed_; }
    bool isClosed() const override { return closed_; }
    void sendFrame(const uint8_t* data, size_t size, int64_t captureTimestampUs) override {
        if (closed_) throw RtcError("track is closed");
        if (!open_) throw RtcError("track is not open");
        GstClock* clock = gst_element_get_clock(pipeline_);
        if (!clock) throw RtcError("pipeline has no clock");
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(pipeline_);
        // Running time is clock time minus the pipeline's base time, clamped at zero while the
        // base time is still ahead of the clock.
        const GstClockTime running = now > base ? now - base : 0;
        GstClockTime pts;
        {
            std::lock_guard lk(mu_);
            // The RTP clock follows the capture clock: the first frame maps to
            // the current running time, later frames keep their capture spacing.
            if (!haveFirst_ || captureTimestampUs < firstCaptureUs_) {
                // A capture time earlier than the anchor re-anchors here, so the subtraction below
                // never goes negative.
                haveFirst_ = true;
                firstCaptureUs_ = captureTimestampUs;
                firstRunning_ = running;
            }
            pts = firstRunning_ +
                  static_cast<GstClockTime>(captureTimestampUs - firstCaptureUs_) * GST_USECOND;
            // Buffer timestamps must rise, so an equal or earlier result is moved 1 ns past the
            // previous one; two frames with the same capture time get T and T+1.
            if (lastPts_ != GST_CLOCK_TIME_NONE && pts <= lastPts_) pts = lastPts_ + 1;
            lastPts_ = pts;
        }
        // The frame is copied into a new buffer, so the caller's data need not outlive the call;
        // appsrc takes the buffer whatever the push returns.
        GstBuffer* buf = gst_buffer_new_memdup(data, size);
        GST_BUFFER_PTS(buf) = pts;
        GST_BUFFER_DTS(buf) = pts;
        const GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf);
        // With block=FALSE and a leaky queue the push does not wait; a flow return other than OK
        // is thrown to the caller with its name.
        if (ret != GST_FLOW_OK)
            throw RtcError(std::string("appsrc push: ") + gst_flow_get_name(ret));
    }
    void setOpen() { open_ = true; }
    void setClosed() { closed_ = true; }

    // PeerCore sets and reads callbacks and both flags; the flags keep onOpen and onClosed to one
    // call each.
    RtcVideoTrackCallbacks callbacks;
    std::atomic<bool> openDelivered{false};
    std::atomic<bool> closedDelivered{false};

  private:
    GstElement* appsrc_;
    GstElement* pipeline_;
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};
    std::mutex mu_;
    bool haveFirst_ = false;
    int64_t firstCaptureUs_ = 0;
    GstClockTime firstRunning_ = 0;
    GstClockTime lastPts_ = GST_CLOCK_TIME_NONE;
};

// --- peer connection -----------------------------------------------------------

class PeerCore : public std::enable_shared_from_this<PeerCore> {
  public:
    PeerCore(RtcPeerCallbacks cb) : cb_(std::move(cb)) {}
    // teardown also runs when close was never called; after close it finds pipeline_ null and only
    // stops the dispatcher again.
    ~PeerCore() { teardown(); }

    void build(const RtcPeerConfig& config);
    std::shared_ptr<RtcVideoTrack> addVideoTrack(const RtcVideoTrackInit& init,
                                                 RtcVideoTrackCallbacks callbacks);
    std::shared_ptr<RtcDataChannel> createDataChannel(const std::string& label,
                                                      const RtcDataChannelInit& init,
                                                      RtcDataChannelCallbacks callbacks);
    std::optional<RtcDescription> localDescription() const {
        std::lock_guard lk(mu_);
        return localDesc_;
    }
    void setRemoteDescription(const RtcDescription& d);
    void applyPlayoutDelayVerdict(const std::string& answer);
    void addRemoteCandidate(const std::string& candidate, const std::string& mid);
    void close();

    // Runs fn on the dispatch thread unless the connection was closed.
    void post(std::function<void()> fn) {
        // Beyond this early check, the posted task checks closed_ again and holds only a weak
        // reference, so tasks queued before close do nothing and no queued task keeps the core
        // alive.
        if (closed_) return;
        std::weak_ptr<PeerCore> weak = weak_from_this();
        dispatcher_.post([weak, fn = std::move(fn)] {
            auto self = weak.lock();
            if (self && !self->closed_) fn();
        });
    }
    uint64_t sctpMaxMessageSize() const;
    // nullopt until countReceivedPackets has attached its probe; after that the count only grows.
    std::optional<uint64_t> packetsReceived() const {
        if (!counting_) return std::nullopt;
        return received_->load(std::memory_order_relaxed);
    }
    // Message boundaries of the association (null until the SCTP decoder
    // was found).
    std::shared_ptr<SctpMessageTracker> tracker() const {
        std::lock_guard lk(mu_);
        return tracker_;
    }

    // GStreamer-thread entry points.
    static void onNegotiationNeeded(GstElement*, gpointer);
    static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer self);
    static void onNotify(GObject* obj, GParamSpec* pspec, gpointer self);
    static void onDtlsState(GObject* obj, GParamSpec*, gpointer self);
    static GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer self);
    static GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer self);

  private:
    void negotiate();
    void watchTransport();
    void countReceivedPackets(GObject* dtls);
    void attachMessageTracker();
    void deliverState(RtcPeerState s);
    void transportGone(RtcPeerState s);
    void teardown();
    template <typename F>
    void forEachChannel(F f) {
        std::vector<std::shared_ptr<GstDataChannel>> live;
        {
            std::lock_guard lk(mu_);
            for (auto& w : channels_)
                if (auto c = w.lock()) live.push_back(c);
        }
        for (auto& c : live) f(*c);
    }

    RtcPeerCallbacks cb_;
    Dispatcher dispatcher_;
    std::atomic<bool> closed_{false};
    // Owning reference to the pipeline; webrtc_, appsrc_ and pay_ are owned by the pipeline once
    // added to it.
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstElement* appsrc_ = nullptr;
    GstElement* pay_ = nullptr;  // owned by the pipeline
    // Our own reference, kept so that applyPlayoutDelayVerdict and teardown can reach the
    // extension.
    GstRTPHeaderExtension* playoutDelay_ = nullptr;
    GObject* dtls_ = nullptr;
    gulong dtlsHandler_ = 0;
    std::vector<gulong> webrtcHandlers_;
    std::shared_ptr<GstVideoTrack> track_;
    uint32_t bitrateKbps_ = 0;
    mutable std::mutex mu_;
    std::optional<RtcDescription> localDesc_;
    // The mid of each m= section of the offer, by index; candidates are mapped between mline and
    // mid through it in both directions.
    std::vector<std::string> localMids_;
    bool remoteSet_ = false;
    std::vector<std::weak_ptr<GstDataChannel>> channels_;
    std::shared_ptr<SctpMessageTracker> tracker_;
    // Time of the latest createDataChannel; negotiate waits until 15 ms have passed since then.
    std::atomic<int64_t> lastChannelCreatedUs_{0};
    // Set by the first createDataChannel and never cleared, so one negotiate task is posted per
    // connection.
    std::atomic<bool> negotiationScheduled_{false};
    // The last state passed on, stored as an int; -1 means none yet, so the first real state is
    // always delivered.
    std::atomic<int> lastState_{-1};
    // Once the DTLS transport has ended, later connection-state reports from webrtcbin are
    // ignored.
    std::atomic<bool> transportEnded_{false};
    // Packets from the viewer; shared with the pad probe, whose data is
    // released by GStreamer whenever it drops the probe.
    std::shared_ptr<std::atomic<uint64_t>> received_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::atomic<bool> counting_{false};
};

void PeerCore::build(const RtcPeerConfig& config) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) throw RtcError("webrtcbin is not available");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    // max-bundle has all sections share one transport.
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    // Set only where this webrtcbin declares a 'latency' property.
    if (hasProperty(webrtc_, "latency")) g_object_set(webrtc_, "latency", 0u, nullptr);

    bool stunSet = false;
    for (const auto& s : config.iceServers) {
        if (s.kind == RtcIceServer::Kind::Stun) {
            // webrtcbin takes a single stun-server property, so only the first STUN entry is used;
            // later ones are logged and skipped.
            if (stunSet) {
                logger().warn("[webrtc] only one STUN server is supported — ignoring stun:{}:{}",
                              s.host, s.port);
                continue;
            }
            const std::string uri = "stun://" + hostForUri(s.host) + ":" + std::to_string(s.port);
            g_object_set(webrtc_, "stun-server", uri.c_str(), nullptr);
            stunSet = true;
        } else {
            std::string uri = std::string(s.tls ? "turns://" : "turn://") +
                              percentEncode(s.username) + ":" + percentEncode(s.password) + "@" +
                              hostForUri(s.host) + ":" + std::to_string(s.port);
            if (!s.transport.empty()) uri += "?transport=" + s.transport;
            gboolean ok = FALSE;
            // add-turn-server reports acceptance through ok; a refused server is logged and the
            // remaining servers are still added.
            g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &ok);
            if (!ok)
                logger().warn("[webrtc] TURN server {}:{} refused by webrtcbin", s.host, s.port);
        }
    }

    GObject* ice = nullptr;
    // g_object_get returns a new reference to the agent, released at the end of this block.
    if (hasProperty(webrtc_, "ice-agent")) g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
        if (hasProperty(ice, "ice-tcp"))
            g_object_set(ice, "ice-tcp", config.enableIceTcp ? TRUE : FALSE, nullptr);
        // A bound of zero is not set, leaving the agent's own value.
        if (config.portRangeBegin && hasProperty(ice, "min-rtp-port"))
            g_object_set(ice, "min-rtp-port", static_cast<guint>(config.portRangeBegin), nullptr);
        if (config.portRangeEnd && hasProperty(ice, "max-rtp-port"))
            g_object_set(ice, "max-rtp-port", static_cast<guint>(config.portRangeEnd), nullptr);
        g_object_unref(ice);
    }

    // Every handler id is kept so teardown can disconnect it before the pipeline goes; each
    // handler receives the raw this pointer, not a shared one.
    webrtcHandlers_.push_back(g_signal_connect(webrtc_, "on-negotiation-needed",
                                               G_CALLBACK(&PeerCore::onNegotiationNeeded), this));
    webrtcHandlers_.push_back(
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&PeerCore::onIceCandidate), this));
    webrtcHandlers_.push_back(g_signal_connect(webrtc_, "notify::connection-state",
                                               G_CALLBACK(&PeerCore::onNotify), this));
    webrtcHandlers_.push_back(g_signal_connect(webrtc_, "notify::ice-gathering-state",
                                               G_CALLBACK(&PeerCore::onNotify), this));
    webrtcHandlers_.push_back(g_signal_connect(
        webrtc_, "on-data-channel", G_CALLBACK(+[](GstElement*, GObject* ch, gpointer) {
            // The viewer opening its own channels is not part of the protocol.
            gst_webrtc_data_channel_close(GST_WEBRTC_DATA_CHANNEL(ch));
        }),
        this));

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    // The sync handler runs on the thread that posts each message and drops every message, so
    // nothing builds up on a bus that no main loop reads.
    gst_bus_set_sync_handler(bus, &PeerCore::onBusMessage, this, nullptr);
    gst_object_unref(bus);
}

std::shared_ptr<RtcVideoTrack> PeerCore::addVideoTrack(const RtcVideoTrackInit& init,
                                                       RtcVideoTrackCallbacks callbacks) {
    // One track per connection; a set appsrc_ shows that one was already added.
    if (appsrc_) throw RtcError("video track already added");
    bitrateKbps_ = init.bitrateKbps;
    appsrc_ = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    if (!appsrc_ || !pay) throw RtcError("appsrc/rtph264pay not available");
    // The caps fix what the encoder must deliver: byte-stream H.264, one access unit per buffer,
    // constrained-baseline profile at level 3.1, at the init's size and frame rate.
    GstCaps* caps = gst_caps_new_simple(
        "video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING,
        "au", "profile", G_TYPE_STRING, "constrained-baseline", "level", G_TYPE_STRING, "3.1",
        "width", G_TYPE_INT, init.width, "height", G_TYPE_INT, init.height, "framerate",
        GST_TYPE_FRACTION, init.fps, 1, nullptr);
    // A live, time-format source; with block FALSE a full queue does not stall sendFrame.
    g_object_set(appsrc_, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "block", FALSE,
                 "max-bytes", static_cast<guint64>(8 * 1024 * 1024), nullptr);
    gst_caps_unref(caps);
    // Bounded: when the network side stalls the oldest frames go.
    gst_app_src_set_max_buffers(GST_APP_SRC(appsrc_), 60);
    gst_app_src_set_leaky_type(GST_APP_SRC(appsrc_), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    // config-interval -1 makes the payloader send SPS and PPS with every IDR frame, and packets
    // are cut at 1200 bytes.
    g_object_set(pay, "config-interval", -1, "pt", static_cast<guint>(init.payloadType), "mtu",
                 1200u, "ssrc", init.ssrc, nullptr);
    // zero-latency aggregation sends what is ready instead of holding NAL units back for a later
    // buffer.
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    {
        GstRTPHeaderExtension* ext = newPlayoutDelayExtension(kPlayoutDelayOfferId);
        // ref_sink turns the floating reference into ours, so the object survives after the
        // payloader drops it in clear-extensions.
        gst_object_ref_sink(ext);
        g_signal_emit_by_name(pay, "add-extension", ext);
        playoutDelay_ = ext;  // our reference, for the answer's verdict
    }
    pay_ = pay;
    gst_bin_add_many(GST_BIN(pipeline_), appsrc_, pay, nullptr);
    if (!gst_element_link(appsrc_, pay)) throw RtcError("cannot link appsrc to rtph264pay");

    // Each requested sink pad has its own transceiver, fetched below through the pad's
    // 'transceiver' property.
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    GstPad* paySrc = gst_element_get_static_pad(pay, "src");
    const GstPadLinkReturn linked = gst_pad_link(paySrc, sink);
    gst_object_unref(paySrc);
    if (linked != GST_PAD_LINK_OK) {
        gst_object_unref(sink);
        throw RtcError("cannot link rtph264pay to webrtcbin");
    }
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    gst_object_unref(sink);
    if (!trans) throw RtcError("webrtcbin gave no transceiver");
    std::string capsText =
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" +
        std::to_string(init.payloadType) + ",a-mid=" + init.mid;
    // Splits the fmtp string on ';' into string caps fields: 'k1=v1;k2' adds ',k1=(string)v1', and
    // k2 is skipped because it has no '='.
    for (size_t pos = 0; pos < init.fmtp.size();) {
        size_t end = init.fmtp.find(';', pos);
        if (end == std::string::npos) end = init.fmtp.size();
        const std::string kv = init.fmtp.substr(pos, end - pos);
        const size_t eq = kv.find('=');
        if (eq != std::string::npos)
            capsText += "," + kv.substr(0, eq) + "=(string)" + kv.substr(eq + 1);
        pos = end + 1;
    }
    GstCaps* prefs = gst_caps_from_string(capsText.c_str());
    // The extmap-5 field in the codec preferences puts the playout-delay extension into the offer
    // under the same id the payloader writes.
    gst_caps_set_simple(prefs, ("extmap-" + std::to_string(kPlayoutDelayOfferId)).c_str(),
                        G_TYPE_STRING, kPlayoutDelayUri, nullptr);
    // sendonly means no media is received from the viewer; do-nack enables retransmission when the
    // viewer sends NACKs.
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", prefs, "do-nack", TRUE, nullptr);
    gst_caps_unref(prefs);
    gst_object_unref(trans);

    GstPad* srcPad = gst_element_get_static_pad(appsrc_, "src");
    // Upstream events that reach appsrc pass this probe, which turns a force-key-unit request into
    // onKeyframeRequest.
    gst_pad_add_probe(srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &PeerCore::onUpstreamEvent, this,
                      nullptr);
    gst_object_unref(srcPad);

    track_ = std::make_shared<GstVideoTrack>(appsrc_, pipeline_);
    track_->callbacks = std::move(callbacks);
    // The pipeline only goes to READY here; negotiate moves it to PLAYING just before the offer.
    if (gst_element_set_state(pipeline_, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
        throw RtcError("pipeline refused READY");
    return track_;
}

std::shared_ptr<RtcDataChannel> PeerCore::createDataChannel(const std::string& label,
                                                            const RtcDataChannelInit& init,
                                                            RtcDataChannelCallbacks callbacks) {
    if (closed_) throw RtcError("peer connection is closed");
    // A connection without a video track is brought to READY here, as addVideoTrack would have
    // done.
    if (GST_STATE(pipeline_) < GST_STATE_READY) gst_element_set_state(pipeline_, GST_STATE_READY);
    GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN,
                                           init.ordered ? TRUE : FALSE, nullptr);
    // Without maxRetransmits the option is absent and webrtcbin's default applies.
    if (init.maxRetransmits)
        gst_structure_set(opts, "max-retransmits", G_TYPE_INT, int{*init.maxRetransmits}, nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), opts, &ch);
    gst_structure_free(opts);
    // The returned channel carries a reference that GstDataChannel takes over.
    if (!ch) throw RtcError("webrtcbin refused data channel '" + label + "'");
    auto channel =
        std::make_shared<GstDataChannel>(ch, label, std::move(callbacks), weak_from_this());
    channel->connectSignals();
    {
        std::lock_guard lk(mu_);
        channels_.push_back(channel);
    }
    lastChannelCreatedUs_ = monoUs();
    // Only the first channel posts negotiate; later channels just move lastChannelCreatedUs_
    // forward, and negotiate waits for them.
    if (!negotiationScheduled_.exchange(true)) post([this] { negotiate(); });
    return channel;
}

void PeerCore::negotiate() {
    // Waits in 5 ms steps on the dispatch thread until 15 ms pass with no new channel; channels at
    // t=0, 4 and 9 ms hold the offer until about 24 ms.
    while (monoUs() - lastChannelCreatedUs_.load() < kChannelSettleUs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (closed_) return;
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        logger().error("[webrtc] pipeline refused PLAYING");
        return;
    }
    try {
        GstWebRTCSessionDescription* offer = nullptr;
        {
            PromiseWaiter w;
            g_signal_emit_by_name(webrtc_, "create-offer", nullptr, w.promise());
            const GstStructure* reply = w.wait("create-offer");
            if (!reply) throw RtcError("create-offer gave no reply");
            // gst_structure_get copies the description out, so it is freed on its own below, after
            // the waiter has dropped the reply.
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        }
        if (!offer) throw RtcError("create-offer gave no offer");
        gchar* raw = gst_sdp_message_as_text(offer->sdp);
        // webrtcbin writes no max-message-size, which both ends then read
        // as 64 KiB: a video chunk message is 204812 bytes.
        std::string text =
            insertSctpMaxMessageSize(insertVideoBitrate(raw, bitrateKbps_), kSctpMaxMessageBytes);
        g_free(raw);
        gst_webrtc_session_description_free(offer);

        // The edited text is parsed back into an SDP message for set-local-description, and the
        // same text is what the viewer receives.
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(text.c_str(), &sdp);
        // A parse failure after the bitrate and max-message-size edits ends the offer.
        if (!sdp) throw RtcError("offer does not parse after the bitrate line");
        // The mids are recorded by section index before the description is set, because candidates
        // arrive during that call.
        std::vector<std::string> mids;
        for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
            const char* mid =
                gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
            mids.emplace_back(mid ? mid : "");
        }
        {
            // Candidates start flowing during set-local-description.
            std::lock_guard lk(mu_);
            localMids_ = mids;
        }
        // desc takes ownership of sdp and frees it with itself.
        GstWebRTCSessionDescription* desc =
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        {
            PromiseWaiter w;
            g_signal_emit_by_name(webrtc_, "set-local-description", desc, w.promise());
            w.wait("set-local-description");
        }
        gst_webrtc_session_description_free(desc);
        {
            std::lock_guard lk(mu_);
            // localDesc_ is published only after webrtcbin accepted the offer, and
            // setRemoteDescription requires it.
            localDesc_ = RtcDescription{"offer", text};
        }
        // The watch starts only after the local description is set, and before the offer is handed
        // out.
        watchTransport();
        if (cb_.onLocalDescription) cb_.onLocalDescription(RtcDescription{"offer", text});
    } catch (const std::exception& e) {
        // A failure is only logged: no offer goes out, and since negotiationScheduled_ stays set,
        // negotiate is not posted again.
        logger().error("[webrtc] offer creation failed: {}", e.what());
    }
}

// The DTLS transport is the one place that notices a viewer that left:
// webrtcbin keeps reporting "connected" for about 50 s otherwise.
void PeerCore::watchTransport() {
    // Both sctp-transport and its 'transport' come back as new references; the SCTP one is
    // released at once, and the DTLS one is kept in dtls_ until teardown.
    GObject* sctp = nullptr;
    if (hasProperty(webrtc_, "sctp-transport"))
        g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    GObject* dtls = nullptr;
    if (sctp) {
        if (hasProperty(sctp, "transport")) g_object_get(sctp, "transport", &dtls, nullptr);
        g_object_unref(sctp);
    }
    if (!dtls) {
        logger().warn(
            "[webrtc] no DTLS transport to watch — viewer departure relies on the ICE state");
        return;
    }
    // The counter is attached first, outside mu_, since it only touches the ICE transport.
    countReceivedPackets(dtls);
    std::lock_guard lk(mu_);
    dtls_ = dtls;
    dtlsHandler_ =
        g_signal_connect(dtls_, "notify::state", G_CALLBACK(&PeerCore::onDtlsState), this);
}

namespace {

// data points to a heap shared_ptr owned by the probe, so the counter stays valid even if the
// probe fires after the PeerCore is gone.
GstPadProbeReturn onTransportPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& counter = **static_cast<std::shared_ptr<std::atomic<uint64_t>>*>(data);
    uint64_t n = 1;
    // A buffer list counts each buffer in it, not one per list.
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        n = gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    counter.fetch_add(n, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

}  // namespace

// A viewer that vanishes without closing (its machine or browser killed)
// leaves no state change behind: webrtcbin has no ICE consent checks. What
// is left is the silence on the wire, so every packet the ICE transport
// hands up (libnice keeps its own STUN traffic) is counted. The probe only
// bumps a counter: it runs on the receiving streaming thread.
void PeerCore::countReceivedPackets(GObject* dtls) {
    GObject* iceTransport = nullptr;
    if (hasProperty(dtls, "transport")) g_object_get(dtls, "transport", &iceTransport, nullptr);
    // The kernel's default UDP receive buffer (about 208 KiB) overflows
    // under a file transfer's bursts on a fast link; every drop costs an
    // SCTP retransmission and a halved congestion window. The kernel caps
    // the request at net.core.rmem_max.
    if (iceTransport && hasProperty(iceTransport, "receive-buffer-size"))
        g_object_set(iceTransport, "receive-buffer-size", kIceReceiveBufferBytes, nullptr);
    // src is the ICE transport's source element; the pad reference is taken before the transport
    // reference is dropped.
    GstElement* src = iceTransport ? GST_WEBRTC_ICE_TRANSPORT(iceTransport)->src : nullptr;
    GstPad* pad = src ? gst_element_get_static_pad(src, "src") : nullptr;
    if (iceTransport) g_object_unref(iceTransport);
    if (!pad) {
        logger().warn(
            "[webrtc] no ICE receive pad to watch — a viewer that vanishes without closing is "
            "not noticed");
        return;
    }
    // The probe holds its own shared_ptr copy of received_, deleted by the destroy notify when
    // GStreamer removes the probe.
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        &onTransportPacket, new std::shared_ptr<std::atomic<uint64_t>>(received_),
        [](gpointer p) { delete static_cast<std::shared_ptr<std::atomic<uint64_t>>*>(p); });
    gst_object_unref(pad);
    // Set only once the probe is in place, so packetsReceived reports nullopt until counting has
    // really begun.
    counting_ = true;
}

// Reads the negotiated size from the SCTP transport on each call; 0 means no webrtcbin or no
// transport yet.
uint64_t PeerCore::sctpMaxMessageSize() const {
    if (!webrtc_) return 0;
    GObject* sctp = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    if (!sctp) return 0;
    guint64 size = 0;
    if (hasProperty(sctp, "max-message-size"))
        g_object_get(sctp, "max-message-size", &size, nullptr);
    g_object_unref(sctp);
    return size;
}

void PeerCore::setRemoteDescription(const RtcDescription& d) {
    if (closed_) throw RtcError("peer connection is closed");
    if (d.type != "answer") throw RtcError("only answers are accepted");
    // One answer to the one offer is accepted; both conditions are checked under mu_ against the
    // recorded offer.
    size_t localMedia;
    {
        std::lock_guard lk(mu_);
        if (!localDesc_) throw RtcError("no local offer outstanding");
        if (remoteSet_) throw RtcError("an answer was already applied");
        localMedia = localMids_.size();
    }
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp) {
        if (sdp) gst_sdp_message_free(sdp);
        throw RtcError("answer SDP does not parse");
    }
    // webrtcbin aborts the process on an answer that rejects a section of
    // our offer (port 0), so such answers never reach it.
    std::string problem;
    const guint n = gst_sdp_message_medias_len(sdp);
    // An offer with video and application sections answered with only video gives 'answer has 1
    // media sections, offer has 2'.
    if (n != localMedia)
        problem = "answer has " + std::to_string(n) + " media sections, offer has " +
                  std::to_string(localMedia);
    for (guint i = 0; problem.empty() && i < n; ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
        const char* kind = gst_sdp_media_get_media(m);
        if (!kind) {
            problem = "answer media section without a kind";
        } else if (gst_sdp_media_get_port(m) == 0) {
            // A port of 0 in any section means the answer rejects it, and the answer is refused
            // before webrtcbin sees it.
            problem = std::string("answer rejects the ") + kind + " section";
        } else if (std::string(kind) == "video" && gst_sdp_media_formats_len(m) == 0) {
            // A video section that lists no payload format is refused as well.
            problem = "answer video section has no formats";
        }
    }
    if (!problem.empty()) {
        gst_sdp_message_free(sdp);
        throw RtcError(problem);
    }
    // desc owns sdp from here on, and it is freed on both the error path and the success path.
    GstWebRTCSessionDescription* desc =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    try {
        PromiseWaiter w;
        g_signal_emit_by_name(webrtc_, "set-remote-description", desc, w.promise());
        w.wait("set-remote-description");
    } catch (...) {
        gst_webrtc_session_description_free(desc);
        throw;
    }
    gst_webrtc_session_description_free(desc);
    {
        std::lock_guard lk(mu_);
        remoteSet_ = true;
    }
    // These run only after webrtcbin accepted the answer, so a refused answer leaves the extension
    // and the tracker untouched.
    applyPlayoutDelayVerdict(d.sdp);
    attachMessageTracker();
}

namespace {

// Walks the bin recursively and returns the first element made by factoryName, with a reference
// the caller must release, or null.
GstElement* findElementByFactory(GstBin* bin, const char* factoryName) {
    GstIterator* it = gst_bin_iterate_recurse(bin);
    GValue item = G_VALUE_INIT;
    GstElement* found = nullptr;
    bool done = false;
    while (!found && !done) {
        switch (gst_iterator_next(it, &item)) {
            case GST_ITERATOR_OK: {
                auto* e = GST_ELEMENT(g_value_get_object(&item));
                GstElementFactory* f = gst_element_get_factory(e);
                if (f && g_strcmp0(GST_OBJECT_NAME(f), factoryName) == 0)
                    found = GST_ELEMENT(gst_object_ref(e));
                g_value_reset(&item);
                break;
            }
            // On RESYNC the iterator restarts the walk, because the bin changed while it was being
            // walked.
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(it);
                break;
            // DONE and ERROR both end the search.
            default:
                done = true;
                break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

void trackBuffer(SctpMessageTracker& tracker, GstBuffer* buf) {
    GstMapInfo map;
    // A buffer that cannot be mapped is skipped without notifying the tracker.
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
    tracker.onPacket(map.data, map.size);
    gst_buffer_unmap(buf, &map);
}

// Passes every packet that enters the SCTP decoder to the tracker and lets the buffers through
// unchanged.
GstPadProbeReturn onSctpPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& tracker = **static_cast<std::shared_ptr<SctpMessageTracker>*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        trackBuffer(tracker, GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            trackBuffer(tracker, gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

// The SCTP decoder exists once the answer is applied and sees no packet
// before the association forms: from here on every message boundary is known.
void PeerCore::attachMessageTracker() {
    // Attaches once: an existing tracker or a torn-down webrtcbin ends the call.
    if (tracker() || !webrtc_) return;
    GstElement* dec = findElementByFactory(GST_BIN(webrtc_), "sctpdec");
    GstPad* sink = dec ? gst_element_get_static_pad(dec, "sink") : nullptr;
    if (dec) gst_object_unref(dec);
    if (!sink) {
        logger().warn(
            "[webrtc] no SCTP decoder found — data-channel messages over 64 KiB arrive in pieces");
        return;
    }
    auto tracker = std::make_shared<SctpMessageTracker>();
    gst_pad_add_probe(
        sink,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        &onSctpPacket, new std::shared_ptr<SctpMessageTracker>(tracker),
        [](gpointer p) { delete static_cast<std::shared_ptr<SctpMessageTracker>*>(p); });
    gst_object_unref(sink);
    std::lock_guard lk(mu_);
    // The tracker is published under mu_ only after the probe is in place; a channel whose first
    // piece arrived earlier keeps the null tracker it read then.
    tracker_ = std::move(tracker);
}

void PeerCore::addRemoteCandidate(const std::string& candidate, const std::string& mid) {
    if (closed_) throw RtcError("peer connection is closed");
    // An unknown mid leaves mline at 0, the first section; if mids repeat, the last match wins.
    guint mline = 0;
    {
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < localMids_.size(); ++i)
            if (localMids_[i] == mid) mline = static_cast<guint>(i);
    }
    std::string line = candidate;
    // The candidate may come with or without the 'a=' prefix; webrtcbin receives it without.
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    // Embedded line breaks are refused, so the string stays a single candidate line.
    if (line.find_first_of("\r\n") != std::string::npos) throw RtcError("candidate spans lines");
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.c_str());
}

void PeerCore::deliverState(RtcPeerState s) {
    const int v = static_cast<int>(s);
    // Repeats of the same state are swallowed.
    if (lastState_.exchange(v) == v) return;
    // Connected opens the track and fires its onOpen once; a track that is already closed stays
    // closed.
    if (s == RtcPeerState::Connected && track_ && !track_->isClosed()) {
        track_->setOpen();
        if (!track_->openDelivered.exchange(true) && track_->callbacks.onOpen)
            track_->callbacks.onOpen();
    }
    if (cb_.onStateChange) cb_.onStateChange(s);
}

void PeerCore::transportGone(RtcPeerState s) {
    // Runs once per connection: the closed and the failed DTLS state both lead here, and only the
    // first one counts.
    if (transportEnded_.exchange(true)) return;
    logger().info("[webrtc] DTLS transport {} — viewer gone",
                  s == RtcPeerState::Failed ? "failed" : "closed");
    if (track_) {
        track_->setClosed();
        if (!track_->closedDelivered.exchange(true) && track_->callbacks.onClosed)
            track_->callbacks.onClosed();
    }
    // Every live channel is force-closed before the state callback, so handlers already see closed
    // channels.
    forEachChannel([](GstDataChannel& c) { c.forceClosed(); });
    deliverState(s);
}

void PeerCore::close() {
    // Only the first close tears down; later calls return at once.
    if (closed_.exchange(true)) return;
    teardown();
}

void PeerCore::teardown() {
    // Set here too, because teardown can run from the destructor without close; new posts and
    // queued tasks then stop.
    closed_ = true;
    // With no pipeline, because it was never built or was already torn down, only the dispatcher
    // is stopped.
    if (!pipeline_) {
        dispatcher_.stop();
        return;
    }
    // Signals are disconnected before the state change, so webrtcbin stops calling into this
    // object through the raw pointer.
    for (gulong id : webrtcHandlers_) g_signal_handler_disconnect(webrtc_, id);
    webrtcHandlers_.clear();
    {
        std::lock_guard lk(mu_);
        if (dtls_) {
            g_signal_handler_disconnect(dtls_, dtlsHandler_);
            g_object_unref(dtls_);
            dtls_ = nullptr;
        }
    }
    forEachChannel([](GstDataChannel& c) { c.disconnectSignals(); });
    if (track_) track_->setClosed();
    // Streaming stops before the bus handler is removed, so messages posted while stopping still
    // reach onBusMessage.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    // The dispatcher stops after the pipeline: queued tasks are dropped, and a teardown that runs
    // on the dispatch thread detaches it.
    dispatcher_.stop();
    // Unreffing the pipeline also releases webrtcbin, appsrc and the payloader, so those pointers
    // are only cleared.
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    webrtc_ = nullptr;
    appsrc_ = nullptr;
    pay_ = nullptr;
    if (playoutDelay_) gst_object_unref(playoutDelay_);
    playoutDelay_ = nullptr;
}

void PeerCore::applyPlayoutDelayVerdict(const std::string& answer) {
    if (!pay_ || !playoutDelay_) return;
    // The answer's first video section must map the playout-delay URI to the same id the offer
    // used; nullopt or any other id counts as refusal.
    const auto id = videoExtensionId(answer, kPlayoutDelayUri);
    if (id != kPlayoutDelayOfferId) {
        // Unknown to this viewer (an answer keeps the offer's ids): no
        // extension the answer did not agree to goes out.
        g_signal_emit_by_name(pay_, "clear-extensions");
        logger().info(
            "[webrtc] viewer does not take the playout-delay extension; frames go "
            "without it");
        return;
    }
    logger().info(
        "[webrtc] viewer takes the playout-delay extension (id {}): frames are shown "
        "as soon as they are decoded",
        *id);
}

// --- GStreamer-thread entry points (marshal only) ------------------------------

void PeerCore::onNegotiationNeeded(GstElement*, gpointer) {
    // Offers are made when the first channel is created; renegotiation is not
    // part of this protocol.
}

void PeerCore::onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
    auto* core = static_cast<PeerCore*>(self);
    std::string text = candidate ? candidate : "";
    // An empty candidate string is dropped rather than passed on.
    if (text.empty()) return;
    std::string mid;
    {
        std::lock_guard lk(core->mu_);
        // An mline beyond the recorded offer leaves mid empty.
        if (mline < core->localMids_.size()) mid = core->localMids_[mline];
    }
    // The raw core is captured, but post's own task holds a weak reference and skips the work once
    // the core is gone or closed.
    core->post([core, text, mid] {
        if (core->cb_.onLocalCandidate) core->cb_.onLocalCandidate(text, mid);
    });
}

void PeerCore::onNotify(GObject* obj, GParamSpec* pspec, gpointer self) {
    auto* core = static_cast<PeerCore*>(self);
    const std::string name = g_param_spec_get_name(pspec);
    if (name == "connection-state") {
        GstWebRTCPeerConnectionState s;
        g_object_get(obj, "connection-state", &s, nullptr);
        core->post([core, s] {
            // After the DTLS transport has ended, webrtcbin's own state reports are ignored,
            // because transportGone has already delivered Closed or Failed.
            if (core->transportEnded_) return;
            core->deliverState(static_cast<RtcPeerState>(s));
        });
    } else if (name == "ice-gathering-state") {
        GstWebRTCICEGatheringState s;
        g_object_get(obj, "ice-gathering-state", &s, nullptr);
        // Any other gathering state maps to New.
        const RtcGatheringState g =
            s == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING  ? RtcGatheringState::InProgress
            : s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE ? RtcGatheringState::Complete
                                                           : RtcGatheringState::New;
        core->post([core, g] {
            if (core->cb_.onGatheringStateChange) core->cb_.onGatheringStateChange(g);
        });
    }
}

void PeerCore::onDtlsState(GObject* obj, GParamSpec*, gpointer self) {
    auto* core = static_cast<PeerCore*>(self);
    GstWebRTCDTLSTransportState s;
    g_object_get(obj, "state", &s, nullptr);
    // Only the closed and failed DTLS states are acted on; all others are ignored.
    if (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED)
        core->post([core] { core->transportGone(RtcPeerState::Closed); });
    else if (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
        core->post([core] { core->transportGone(RtcPeerState::Failed); });
}

GstBusSyncReply PeerCore::onBusMessage(GstBus*, GstMessage* msg, gpointer self) {
    auto* core = static_cast<PeerCore*>(self);
    switch (GST_MESSAGE_TYPE(msg)) {
        // Latency is recalculated on the dispatch thread rather than on the thread that posted the
        // message.
        case GST_MESSAGE_LATENCY:
            core->post([core] {
                if (core->pipeline_) gst_bin_recalculate_latency(GST_BIN(core->pipeline_));
            });
            break;
        case GST_MESSAGE_ERROR: {
            GError* err = nullptr;
            gchar* dbg = nullptr;
            gst_message_parse_error(msg, &err, &dbg);
            std::string text = err ? err->message : "unknown";
            logger().error("[webrtc] pipeline error from {}: {} ({})",
                           GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), text, dbg ? dbg : "");
            if (err) g_error_free(err);
            g_free(dbg);
            // The error reaches the track's onError only when a track was added.
            if (core->track_)
                core->post([core, text] {
                    if (core->track_->callbacks.onError) core->track_->callbacks.onError(text);
                });
            break;
        }
        case GST_MESSAGE_WARNING: {
            GError* err = nullptr;
            gst_message_parse_warning(msg, &err, nullptr);
            logger().warn("[webrtc] pipeline warning: {}", err ? err->message : "unknown");
            if (err) g_error_free(err);
            break;
        }
        default:
            break;
    }
    // Every message is dropped after handling, so none builds up on the bus.
    return GST_BUS_DROP;
}

GstPadProbeReturn PeerCore::onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* core = static_cast<PeerCore*>(self);
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    // Only force-key-unit requests are taken here; every other upstream event passes on to appsrc.
    if (ev && gst_video_event_is_force_key_unit(ev)) {
        core->post([core] {
            if (core->track_ && core->track_->callbacks.onKeyframeRequest)
                core->track_->callbacks.onKeyframeRequest();
        });
        // appsrc has nothing to do with it; the engine's encoder answers.
        return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

// --- data channel signal plumbing ------------------------------------------------

struct ChannelSignalContext {
    // One context per connected signal, deleted when its handler is disconnected; both pointers
    // are weak, so late signals find nothing to act on.
    std::weak_ptr<GstDataChannel> channel;
    std::weak_ptr<PeerCore> core;
};

template <typename F>
void postToChannel(gpointer data, F f) {
    auto* ctx = static_cast<ChannelSignalContext*>(data);
    // If the core is gone the connection is closed, and the event is dropped.
    auto core = ctx->core.lock();
    if (!core) return;
    std::weak_ptr<GstDataChannel> weak = ctx->channel;
    core->post([weak, f] {
        if (auto ch = weak.lock()) f(*ch);
    });
}

void GstDataChannel::connectSignals() {
    auto connect = [this](const char* signal, GCallback cb) {
        // Each handler id is stored in handlers_ under mu_ so disconnectSignals can remove it.
        auto* ctx = new ChannelSignalContext{weak_from_this(), core_};
        gulong id = g_signal_connect_data(
            ch_, signal, cb, ctx,
            [](gpointer p, GClosure*) { delete static_cast<ChannelSignalContext*>(p); },
            GConnectFlags(0));
        std::lock_guard lk(mu_);
        handlers_.push_back(id);
    };
    connect("on-open", G_CALLBACK(+[](GObject*, gpointer d) {
                postToChannel(d, [](GstDataChannel& c) { c.deliverOpen(); });
            }));
    connect("on-close", G_CALLBACK(+[](GObject*, gpointer d) {
                postToChannel(d, [](GstDataChannel& c) { c.deliverClosed(); });
            }));
    connect("on-error", G_CALLBACK(+[](GObject*, GError* err, gpointer d) {
                std::string text = err ? err->message : "unknown";
                postToChannel(d, [text](GstDataChannel& c) { c.deliverError(text); });
            }));
    // Message pieces skip postToChannel: receivePiece queues them itself, on webrtcbin's thread.
    connect("on-message-string", G_CALLBACK(+[](GObject*, gchar* str, gpointer d) {
                auto ch = static_cast<ChannelSignalContext*>(d)->channel.lock();
                if (ch)
                    ch->receivePiece(true, reinterpret_cast<const uint8_t*>(str ? str : ""),
                                     str ? std::strlen(str) : 0);
            }));
    connect("on-message-data", G_CALLBACK(+[](GObject*, GBytes* bytes, gpointer d) {
                gsize n = 0;
                // A null GBytes becomes an empty piece of size 0.
                const auto* p =
                    bytes ? static_cast<const uint8_t*>(g_bytes_get_data(bytes, &n)) : nullptr;
                auto ch = static_cast<ChannelSignalContext*>(d)->channel.lock();
                if (ch) ch->receivePiece(false, p, n);
            }));
}

void GstDataChannel::receivePiece(bool text, const uint8_t* data, size_t size) {
    auto core = core_.lock();
    if (!core) return;
    std::lock_guard lk(inMu_);
    // On the first piece, the stream id and the core's tracker are read once and then kept for the
    // life of the channel.
    if (!assembler_) {
        gint id = -1;
        g_object_get(ch_, "id", &id, nullptr);
        streamId_ = id;
        tracker_ = core->tracker();
        assembler_.emplace(tracker_.get(), kSctpMaxMessageBytes);
    }
    Inbound m;
    m.text = text;
    uint64_t refused = 0;
    // Hold means more pieces are needed; Refuse and Mismatch drop what was gathered; Deliver
    // leaves the whole message in m.bytes.
    switch (assembler_->add(static_cast<uint16_t>(streamId_), data, size, m.bytes, refused)) {
        case DataChannelAssembler::Result::Hold:
            return;
        case DataChannelAssembler::Result::Refuse:
            logger().warn("[webrtc] {} DataChannel: message of {} bytes refused — over {} bytes",
                          label_, refused, kSctpMaxMessageBytes);
            return;
        case DataChannelAssembler::Result::Mismatch:
            if (mismatchLog_.shouldLog())
                logger().warn(
                    "[webrtc] {} DataChannel: {} pieces of {} bytes do not match the {}-byte "
                    "message the packets announced — dropped ({} so far)",
                    label_, assembler_->pieces(), refused, assembler_->announced(),
                    mismatchLog_.count());
            return;
        case DataChannelAssembler::Result::Deliver:
            break;
    }
    // skipped() only grows, so comparing it with the last value seen warns once for each new skip.
    if (assembler_->skipped() != skippedSeen_) {
        skippedSeen_ = assembler_->skipped();
        if (mismatchLog_.shouldLog())
            logger().warn(
                "[webrtc] {} DataChannel: pieces went past {} announced message(s) — skipped them",
                label_, skippedSeen_);
    }
    // With 1024 messages queued, the oldest goes before the new one is added; with 4 MiB − 100
    // bytes queued and a 200-byte message arriving, the oldest ones go until it fits.
    while (!inbound_.empty() && (inbound_.size() >= kInboundQueueMessages ||
                                 inboundBytes_ + m.bytes.size() > kInboundQueueBytes)) {
        inboundBytes_ -= inbound_.front().bytes.size();
        inbound_.pop_front();
        ++inboundDropped_;
        if (dropLog_.shouldLog())
            logger().warn(
                "[webrtc] {} DataChannel: inbound queue full (cap {} messages / {} bytes) — "
                "dropped the oldest ({} dropped so far)",
                label_, kInboundQueueMessages, kInboundQueueBytes, inboundDropped_);
    }
    inboundBytes_ += m.bytes.size();
    inbound_.push_back(std::move(m));
    // A pump is posted only when none is pending; pump clears the flag under inMu_ when it finds
    // the queue empty.
    if (!pumpScheduled_) {
        pumpScheduled_ = true;
        schedulePump();
    }
}

void GstDataChannel::schedulePump() {
    auto core = core_.lock();
    if (!core) return;
    std::weak_ptr<GstDataChannel> weak = weak_from_this();
    core->post([weak] {
        if (auto ch = weak.lock()) ch->pump();
    });
}

void GstDataChannel::pump() {
    for (size_t i = 0; i < kInboundBatch; ++i) {
        // Each message is taken out under inMu_ and delivered without that lock, so receivePiece
        // can keep queuing while a handler runs.
        Inbound m;
        {
            std::lock_guard lk(inMu_);
            if (inbound_.empty()) {
                pumpScheduled_ = false;
                return;
            }
            m = std::move(inbound_.front());
            inbound_.pop_front();
            inboundBytes_ -= m.bytes.size();
        }
        // After forceClosed, queued messages are drained without being delivered.
        if (forcedClosed_) continue;
        try {
            if (m.text) {
                if (cb_.onText) cb_.onText(m.bytes);
            } else if (cb_.onBinary) {
                cb_.onBinary(reinterpret_cast<const uint8_t*>(m.bytes.data()), m.bytes.size());
            }
        } catch (const std::exception& e) {
            logger().error("[webrtc] {} DataChannel handler threw: {}", label_, e.what());
        } catch (...) {
            logger().error("[webrtc] {} DataChannel handler threw: unknown", label_);
        }
    }
    // Other events and channels get their turn between batches.
    schedulePump();
}

// Returns 0 once the connection is gone.
uint64_t GstDataChannel::maxMessageSize() const {
    auto core = core_.lock();
    return core ? core->sctpMaxMessageSize() : 0;
}

// --- public face -------------------------------------------------------------------

class GstPeerConnection final : public RtcPeerConnection {
  public:
    explicit GstPeerConnection(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}
    // Dropping the public handle closes the connection; the core can still outlive it while tasks
    // or channels hold it.
    ~GstPeerConnection() override { core_->close(); }
    std::shared_ptr<RtcVideoTrack> addVideoTrack(const RtcVideoTrackInit& init,
                                                 RtcVideoTrackCallbacks callbacks) override {
        return core_->addVideoTrack(init, std::move(callbacks));
    }
    std::shared_ptr<RtcDataChannel> createDataChannel(const std::string& label,
                                                      const RtcDataChannelInit& init,
                                                      RtcDataChannelCallbacks callbacks) override {
        return core_->createDataChannel(label, init, std::move(callbacks));
    }
    std::optional<RtcDescription> localDescription() const override {
        return core_->localDescription();
    }
    void setRemoteDescription(const RtcDescription& d) override { core_->setRemoteDescription(d); }
    void addRemoteCandidate(const std::string& c, const std::string& mid) override {
        core_->addRemoteCandidate(c, mid);
    }
    std::optional<uint64_t> packetsReceived() const override { return core_->packetsReceived(); }
    void close() override { core_->close(); }

  private:
    std::shared_ptr<PeerCore> core_;
};

class WebrtcbinFactory final : public RtcFactory {
  public:
    std::shared_ptr<RtcPeerConnection> createPeerConnection(const RtcPeerConfig& config,
                                                            RtcPeerCallbacks callbacks) override {
        // GStreamer is initialised on first use, before any element is made.
        ensureGstInitialised();
        // If build throws, the core's destructor tears down whatever build had made.
        auto core = std::make_shared<PeerCore>(std::move(callbacks));
        core->build(config);
        return std::make_shared<GstPeerConnection>(std::move(core));
    }
};

}  // namespace

// One factory per process, created on the first call.
std::shared_ptr<RtcFactory> webrtcbinFactory() {
    static auto factory = std::make_shared<WebrtcbinFactory>();
    return factory;
}

}  // namespace kvd

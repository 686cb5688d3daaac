/*
 * Runs MediaPipeline against a fake capture per backend, a fake encoder, a fake peer and a manual
 * clock, so each session-loop pass is deterministic. The Media fixture wires every dependency into
 * lambdas that count calls or record arguments; build() makes the pipeline from them, and
 * streaming() brings it to the state right after the first keyframe was sent. Time moves only when
 * a test advances the clock or when the pipeline calls sleepMs, which records the sleep and
 * advances the clock, so pacing and back-off are checked as exact milliseconds. SecureMedia and
 * BridgeMedia add the configuration for secure-desktop switching and the transition bridge.
 */
#include <gtest/gtest.h>

#include "common/process_state.h"
#include "engine/config.h"
#include "engine/media_pipeline.h"
#include "engine/session_loop.h"
#include "media_fakes.h"

namespace kvd {
namespace {

using test::CaptureScript;
using test::EncoderState;
using test::FakeCapture;
using test::FakeEncoder;
using test::MediaLog;
using test::Reconfigure;

// Fallback announcements the peer must receive verbatim; they are counted through peer.jsonCount.
const std::string kFallbackGdi = R"({"type":"capture_fallback","mode":"gdi"})";
const std::string kFallbackShm = R"({"type":"capture_fallback","mode":"shm"})";

class Media : public ::testing::Test {
  protected:
    EngineConfig cfg;
    LifecycleState life;
    ProcessState ps;
    // Starts at 1,000,000 ms and moves only through advanceMs, called by tests or by sleepMs.
    ManualClock clock{1'000'000};
    // Every sleep the pipeline asked for, in order; tests clear it before the pass they check.
    std::vector<int64_t> sleeps;
    test::FakeMediaPeer peer;
    test::FakeRecorder recorder;
    bool withRecorder = true;
    bool recordingEnabled = true;
    // Records the log lines written while it exists; tests match "level|text" or a plain
    // substring.
    MediaLog log;

    // Template per backend; every capture made gets its own copy.
    std::map<CaptureKind, CaptureScript> tmpl{{CaptureKind::Dxgi, {}},
                                              {CaptureKind::Gdi, {}},
                                              {CaptureKind::ShmV2, {}},
                                              {CaptureKind::ShmV1, {}}};
    // Every script handed to a capture, per backend and in creation order; changing live() alters
    // the running capture, while changing tmpl only affects the captures made later.
    std::map<CaptureKind, std::vector<std::shared_ptr<CaptureScript>>> made;
    // When false the Deps carry no shared-memory makers at all.
    bool shmMakersPresent = true;
    bool encoderBuildOk = true;
    bool encoderReconfigureOk = true;
    // The state of every encoder built; enc() is the newest, so an encoder rebuild shows up as a
    // different object.
    std::vector<std::shared_ptr<EncoderState>> encoders;
    std::vector<Json> transitions;
    std::vector<std::array<int32_t, 4>> bounds;
    int displayReports = 0, displayClears = 0, listRefreshes = 0, bridgeReleases = 0;
    int statusReports = 0;
    bool statusEnabled = false;
    // Value returned from reenumerateAndAnnounce; -1 unless a test sets a monitor index.
    int32_t reenumIndex = -1;
    // What secureDesktopActive reports; tests set it apart from the enter and exit events.
    bool secure = false;
    std::unique_ptr<MediaPipeline> mp;

    // Copies the template into a shared script, so later tmpl edits do not reach this capture
    // while the test can still reach it through made.
    std::unique_ptr<ScreenCapture> makeOf(CaptureKind k) {
        auto s = std::make_shared<CaptureScript>(tmpl[k]);
        made[k].push_back(s);
        return std::make_unique<FakeCapture>(s);
    }
    int madeCount(CaptureKind k) { return static_cast<int>(made[k].size()); }
    // Needs at least one capture of that kind already made.
    CaptureScript& live(CaptureKind k) { return *made[k].back(); }
    EncoderState& enc() { return *encoders.back(); }

    // Each call replaces mp, so a test can change flags and rebuild; made and encoders keep their
    // earlier entries.
    void build() {
        MediaPipeline::Deps d;
        d.captures.makeDxgi = [this] { return makeOf(CaptureKind::Dxgi); };
        d.captures.makeGdi = [this] { return makeOf(CaptureKind::Gdi); };
        if (shmMakersPresent) {
            d.captures.makeShmV2 = [this](int32_t timeoutMs, const std::string& sid) {
                // The shared-memory maker also checks its arguments: a 5000 ms timeout and the
                // session id from cfg.
                EXPECT_EQ(timeoutMs, 5000);
                EXPECT_EQ(sid, cfg.sessionId);
                return makeOf(CaptureKind::ShmV2);
            };
            d.captures.makeShmV1 = [this](const std::string&) {
                return makeOf(CaptureKind::ShmV1);
            };
        }
        // Returns null while encoderBuildOk is false; a new encoder takes reconfigureOk at build
        // time and records the config it was initialised with in enc().config.
        d.encoderFactory = [this](const EncoderConfig& c) -> std::unique_ptr<VideoEncoder> {
            if (!encoderBuildOk) return nullptr;
            auto s = std::make_shared<EncoderState>();
            s->reconfigureOk = encoderReconfigureOk;
            auto e = std::make_unique<FakeEncoder>(s);
            e->init(c);
            encoders.push_back(s);
            return e;
        };
        // A no-op error callback keeps encoder errors from reaching anything in these tests.
        d.installEncoderErrorCallback = [](VideoEncoder& e) { e.errorCallback = [](auto&) {}; };
        d.peer = &peer;
        d.sendTransition = [this](const Json& j) { transitions.push_back(j); };
        d.setInputBounds = [this](int32_t x, int32_t y, int32_t w, int32_t h) {
            bounds.push_back({x, y, w, h});
        };
        d.monitors.connectionStarted = [](std::function<void(const std::string&)>) {};
        d.monitors.refreshList = [this] { ++listRefreshes; };
        d.monitors.reenumerateAndAnnounce = [this] { return reenumIndex; };
        d.reportDisplayState = [this] { ++displayReports; };
        d.clearDisplayState = [this] { ++displayClears; };
        d.statusReportEnabled = [this] { return statusEnabled; };
        d.sendStatusReport = [this] { ++statusReports; };
        d.secureDesktopActive = [this] { return secure; };
        d.bridgeRelease = [this] { ++bridgeReleases; };
        d.recorder = withRecorder ? &recorder : nullptr;
        d.recordingEnabled = [this] { return recordingEnabled; };
        // Advancing the clock here makes every pacing or back-off sleep use simulated time, which
        // the frame-rate tests rely on.
        d.sleepMs = [this](int64_t ms) {
            sleeps.push_back(ms);
            clock.advanceMs(ms);
        };
        mp = std::make_unique<MediaPipeline>(cfg, life, ps, clock, std::move(d));
    }

    // Started with a capture and encoder, a viewer connected, the sender made,
    // and the first pass (size check, first keyframe) done.
    void streaming() {
        build();
        mp->startupCapture();
        // An ASSERT inside a void helper only returns from the helper, so the calling test goes on
        // after a failure here.
        ASSERT_EQ(mp->startupEncoder(), StartupEncoderResult::Ok);
        life.connected = true;
        mp->publishGeometry();
        // housekeeping creates the sender once connected with the track open; framePass then does
        // the size check and sends the first keyframe.
        mp->housekeeping();
        ASSERT_NE(mp->sink(), nullptr);
        ASSERT_TRUE(mp->framePass());
    }

    // One session-loop pass as the loop makes it.
    bool loopPass() {
        // The same order as the session loop: geometry, then housekeeping, then the frame.
        mp->publishGeometry();
        mp->housekeeping();
        return mp->framePass();
    }

    // A pass far enough from the last frame that pacing lets it through.
    void passAfter(int64_t ms) {
        clock.advanceMs(ms);
        loopPass();
    }
};

// ---------------------------------------------------------------- start-up

TEST_F(Media, StartupPrefersDxgiThenGdiAndChecksTheSize) {
    struct Case {
        const char* name;
        bool unattended, dxgiOk, gdiOk;
        int32_t w, h;
        CaptureKind expected;
        const char* line;
    };
    // 16385 is one past the largest size accepted, so both DXGI and GDI are refused and DXGI's
    // fallback warning is the line checked; 16384x16384 is still accepted. Unattended mode goes
    // straight to GDI, and a zero width is refused there too.
    const std::vector<Case> cases = {
        {"dxgi", false, true, true, 1920, 1080, CaptureKind::Dxgi,
         "info|Screen capture: 1920x1080"},
        {"gdi fallback", false, false, true, 1920, 1080, CaptureKind::Gdi,
         "info|GDI fallback capture at startup: 1920x1080"},
        {"none", false, false, false, 1920, 1080, CaptureKind::None,
         "warning|GDI fallback also failed/invalid — will retry after TCP connect"},
        {"too large", false, true, true, 16385, 1080, CaptureKind::None,
         "warning|DXGI init failed/invalid — trying GDI fallback (display may be asleep or "
         "locked)"},
        {"largest valid", false, true, true, 16384, 16384, CaptureKind::Dxgi,
         "Screen capture: 16384x16384"},
        {"unattended", true, true, true, 1280, 1024, CaptureKind::Gdi,
         "info|Unattended GDI capture: 1280x1024"},
        {"unattended zero size", true, true, true, 0, 1024, CaptureKind::None,
         "warning|GDI capture failed/invalid in unattended mode — will retry in main loop"},
    };
    for (const auto& c : cases) {
        // tmpl persists between cases, so each case sets both backends again, and made is cleared
        // so the DXGI count starts from zero.
        made.clear();
        cfg.unattendedMode = c.unattended;
        tmpl[CaptureKind::Dxgi].initOk = c.dxgiOk;
        tmpl[CaptureKind::Gdi].initOk = c.gdiOk;
        for (auto k : {CaptureKind::Dxgi, CaptureKind::Gdi}) {
            tmpl[k].width = c.w;
            tmpl[k].height = c.h;
        }
        // Created before build so it only holds this case's lines.
        MediaLog caseLog;
        build();
        mp->startupCapture();
        EXPECT_EQ(mp->captureKind(), c.expected) << c.name;
        EXPECT_TRUE(caseLog.has(c.line)) << c.name;
        if (c.unattended) {
            EXPECT_EQ(madeCount(CaptureKind::Dxgi), 0) << c.name;
        }
    }
}

TEST_F(Media, StartupEncoderFailureDropsTheCaptureUnlessUnattended) {
    build();
    // Without any capture the encoder step reports NoCapture before trying a build.
    EXPECT_EQ(mp->startupEncoder(), StartupEncoderResult::NoCapture);
    encoderBuildOk = false;
    mp->startupCapture();
    EXPECT_EQ(mp->startupEncoder(), StartupEncoderResult::Failed);
    EXPECT_TRUE(log.has("error|Failed to initialize encoder"));
    // An attended start drops the capture when the encoder fails; the unattended run below keeps
    // it.
    EXPECT_EQ(mp->capture(), nullptr);

    cfg.unattendedMode = true;
    build();
    mp->startupCapture();
    EXPECT_EQ(mp->startupEncoder(), StartupEncoderResult::Failed);
    EXPECT_NE(mp->capture(), nullptr);  // the engine exits with 4

    encoderBuildOk = true;
    cfg.unattendedMode = false;
    build();
    mp->startupCapture();
    EXPECT_EQ(mp->startupEncoder(), StartupEncoderResult::Ok);
    // 1920x1080 is the fake capture's default size; the keyframe interval is 5 s.
    EXPECT_EQ(enc().config.width, 1920);
    EXPECT_EQ(enc().config.height, 1080);
    EXPECT_EQ(enc().config.fps, cfg.targetFps);
    EXPECT_EQ(enc().config.bitrateKbps, cfg.maxBitrate);
    EXPECT_EQ(enc().config.keyframeIntervalSec, 5);
}

TEST_F(Media, FramePassNeedsConnectionSenderCaptureAndEncoder) {
    build();
    mp->startupCapture();
    mp->startupEncoder();
    EXPECT_FALSE(mp->framePass());  // not connected, no sender
    life.connected = true;
    EXPECT_FALSE(mp->framePass());
    // With the track closed no sender is made; with it open, two housekeeping calls still make
    // only one.
    peer.trackOpen = false;
    mp->housekeeping();
    EXPECT_EQ(peer.sinksMade, 0);
    peer.trackOpen = true;
    mp->housekeeping();
    mp->housekeeping();
    EXPECT_EQ(peer.sinksMade, 1);
    EXPECT_EQ(log.count("info|VideoTrack created (DC will activate when open)"), 1);
    EXPECT_TRUE(mp->framePass());

    // Dropping the connection clears the sender, so framePass fails again until a new one is made.
    mp->dropConnectionState();
    EXPECT_EQ(mp->sink(), nullptr);
    EXPECT_FALSE(mp->framePass());
}

// ---------------------------------------------------------------- frame pass

TEST_F(Media, FirstPassAnnouncesTheSizeAndSendsAKeyframe) {
    streaming();
    // The first pass announces the size once and makes one reconfigure for it; the fake encoder's
    // output is 100 bytes, as the log line shows.
    EXPECT_EQ(peer.jsonCount(R"({"height":1080,"type":"resolution_applied","width":1920})"), 1);
    EXPECT_EQ(enc().reconfigures.size(), 1u);
    EXPECT_EQ(peer.sink->sends, 1);
    EXPECT_TRUE(peer.sink->keyframes.at(0));
    EXPECT_TRUE(mp->firstFrameSent());
    EXPECT_TRUE(log.has("info|First video frame sent! bytes=100"));
    EXPECT_EQ(ps.capturedFrames.load(), 1u);
    EXPECT_EQ(ps.encodedFrames.load(), 1u);
    EXPECT_EQ(ps.sentFrames.load(), 1u);
    EXPECT_EQ(life.lastFrameSentMs.load(), clock.nowMs());
    EXPECT_EQ(ps.watchdogHeartbeatMs.load(), clock.nowMs());
    // The display state is cleared once when the connection starts.
    EXPECT_EQ(displayClears, 1);  // connection start
    EXPECT_EQ(bounds.back(), (std::array<int32_t, 4>{0, 0, 1920, 1080}));
    EXPECT_TRUE(log.has("info|[input] bounds synced to capture: (0, 0) 1920x1080"));
}

TEST_F(Media, CaptureSizeChangeReconfiguresWithCappedBitrateAndKeyframe) {
    // The 1000 kbps in the expected reconfigure is below this 8000 maximum, so 1280x720 gets its
    // own cap rather than cfg's.
    cfg.maxBitrate = 8000;
    streaming();
    const int keysBefore = enc().keyframeRequests;
    live(CaptureKind::Dxgi).width = 1280;
    live(CaptureKind::Dxgi).height = 720;
    passAfter(100);
    EXPECT_TRUE(log.has("info|[resolution] capture size changed 1920x1080 -> 1280x720"));
    EXPECT_EQ(peer.jsonCount(R"({"height":720,"type":"resolution_applied","width":1280})"), 1);
    EXPECT_EQ(enc().reconfigures.back(), (Reconfigure{1280, 720, 30, 1000, 1280, 720}));
    EXPECT_EQ(enc().keyframeRequests, keysBefore + 1);
    // The monitor list is refreshed once at start-up and once for the size change.
    EXPECT_EQ(listRefreshes, 2);
    EXPECT_EQ(mp->lastWidth(), 1280);
    EXPECT_EQ(mp->classifier().width(), 1280);
    EXPECT_TRUE(peer.sink->keyframes.back());
}

TEST_F(Media, ViewerQualityRequestScalesAndClamps) {
    struct Case {
        int64_t maxHeight, fps;
        Reconfigure expected;
        int32_t storedMaxHeight, storedFps;
    };
    // Reconfigure reads width, height, fps, kbps, source width and source height. 480 lines give
    // 1920*480/1080 = 853.3, sent as 852 at 400 kbps; fps 0 keeps 30. 5000 and 500 are stored as
    // 1080 and 120; negative values are stored as 0 and leave the full size; a height of 1 gives
    // 2x2.
    const std::vector<Case> cases = {
        {480, 0, {852, 480, 30, 400, 1920, 1080}, 480, 0},
        {720, 15, {1280, 720, 15, 1000, 1920, 1080}, 720, 15},
        {5000, 500, {1920, 1080, 120, 8000, 1920, 1080}, 1080, 120},  // clamped
        {-7, -3, {1920, 1080, 30, 8000, 1920, 1080}, 0, 0},
        {1, 1, {2, 2, 1, 400, 1920, 1080}, 1, 1},
    };
    cfg.maxBitrate = 8000;
    for (const auto& c : cases) {
        // streaming() rebuilds the pipeline, so each case starts from the full size.
        streaming();
        mp->onQualityRequest(c.maxHeight, c.fps);
        EXPECT_EQ(mp->maxHeight(), c.storedMaxHeight);
        EXPECT_EQ(mp->fpsOverride(), c.storedFps);
        passAfter(100);
        EXPECT_EQ(enc().reconfigures.back(), c.expected) << c.maxHeight << " " << c.fps;
        EXPECT_EQ(mp->stats().currentFps, c.expected.fps);
    }
}

TEST_F(Media, AdaptiveQualityConfigIsAppliedOnce) {
    streaming();
    QualityConfig q;
    q.fps = 20;
    q.bitrateKbps = 1500;
    q.height = 600;
    mp->onQualityConfig(q);
    passAfter(100);
    // 600 lines give 1920*600/1080 = 1066.7, sent as 1066.
    EXPECT_EQ(enc().reconfigures.back(), (Reconfigure{1066, 600, 20, 1500, 1920, 1080}));
    EXPECT_TRUE(peer.sink->keyframes.back());
    const size_t n = enc().reconfigures.size();
    passAfter(100);
    EXPECT_EQ(enc().reconfigures.size(), n);
    EXPECT_EQ(mp->stats().currentFps, 20);
}

TEST_F(Media, EmergencyBacklogHardDropsWithoutCapturing) {
    streaming();
    const int captures = live(CaptureKind::Dxgi).captures;
    // 2,000,000 bytes is 1953 KB at 1024 bytes a KB, above the 1000 KB emergency limit.
    peer.sink->buffered = 2'000'000;
    for (int i = 0; i < 150; ++i) loopPass();  // 20 ms each: 3 s
    EXPECT_EQ(live(CaptureKind::Dxgi).captures, captures);
    EXPECT_EQ(sleeps.back(), 20);
    // Two warnings over 3 s of passes show the warning is thinned, not written once a pass.
    EXPECT_EQ(log.count("warning|[ABR] EMERGENCY hard-drop — DC buffer 1953KB > 1000KB, dropping "
                        "all frames"),
              2);
}

TEST_F(Media, SendBackOffFollowsTheChannelBacklog) {
    struct Case {
        int64_t after;
        int64_t expectSleep;  // -1: none
    };
    // The back-off starts above 131072 buffered bytes: at least 1 ms, one more per full 32768
    // bytes over, at most 25. 1 or 32767 over gives 1; 200000 is 68928 over, which gives 2; 40
    // full steps are capped at 25.
    const std::vector<Case> cases = {
        {131072, -1}, {131073, 1}, {131072 + 32767, 1}, {200000, 2}, {131072 + 32768 * 40, 25}};
    for (const auto& c : cases) {
        streaming();
        peer.sink->bufferedAfterSend = c.after;
        sleeps.clear();
        passAfter(1000);
        // The pass 1000 ms later sends the second frame, and the sleep is taken after that send.
        ASSERT_EQ(peer.sink->sends, 2);
        if (c.expectSleep < 0)
            EXPECT_TRUE(sleeps.empty()) << c.after;
        else
            EXPECT_EQ(sleeps, std::vector<int64_t>{c.expectSleep}) << c.after;
        // The sink is reset so the next case again counts exactly two sends.
        peer.sink->bufferedAfterSend = -1;
        peer.sink->sends = 0;
    }

    // A failed send backs off 25 ms.
    streaming();
    peer.sink->sendOk = false;
    sleeps.clear();
    const auto sentBefore = ps.sentFrames.load();
    passAfter(1000);
    EXPECT_EQ(sleeps, std::vector<int64_t>{25});
    EXPECT_EQ(ps.sentFrames.load(), sentBefore);
}

TEST_F(Media, BadStrideSkipsEveryFrameWithThinnedWarning) {
    // The stride becomes 1920*4 - 4 = 7676, four bytes short of one row.
    tmpl[CaptureKind::Dxgi].strideDelta = -4;
    streaming();
    for (int i = 0; i < 20; ++i) passAfter(100);  // 2 s
    EXPECT_EQ(enc().encodes, 0);
    EXPECT_EQ(peer.sink->sends, 0);
    EXPECT_EQ(log.count("warning|[encode] skipping frame with stride=7676 that cannot cover "
                        "width=1920"),
              2);
    // Skipped frames are still released, one release for each capture.
    EXPECT_EQ(live(CaptureKind::Dxgi).releases, live(CaptureKind::Dxgi).captures);
}

TEST_F(Media, PacingAndChangeFilterSkipFrames) {
    streaming();
    // Immediately after a frame: pacing sleeps out the rest of the interval.
    sleeps.clear();
    loopPass();
    ASSERT_FALSE(sleeps.empty());
    // At 30 fps the interval is 33.3 ms, so a pass right after a send sleeps 33 ms and then sends.
    EXPECT_EQ(sleeps.front(), 33);
    EXPECT_EQ(peer.sink->sends, 2);

    // Nothing changed: the frame after one that did still goes out; after
    // that, with no keyframe due, the frame is released, 5 ms.
    live(CaptureKind::Dxgi).dirty = {{0, 0, 0, 0}};
    passAfter(100);
    EXPECT_EQ(peer.sink->sends, 3);
    sleeps.clear();
    passAfter(100);
    EXPECT_EQ(sleeps, std::vector<int64_t>{5});
    EXPECT_EQ(peer.sink->sends, 3);
    // The classifier counted both unchanged frames.
    EXPECT_EQ(mp->classifier().none(), 2u);

    // The same frame with a keyframe due is encoded anyway.
    mp->requestKeyframe();
    passAfter(100);
    EXPECT_EQ(peer.sink->sends, 4);

    // Invalid frame: 10 ms, not counted.
    const auto captured = ps.capturedFrames.load();
    live(CaptureKind::Dxgi).frameValid = false;
    sleeps.clear();
    passAfter(100);
    // An invalid frame backs off 10 ms and does not count as captured.
    EXPECT_EQ(sleeps, std::vector<int64_t>{10});
    EXPECT_EQ(ps.capturedFrames.load(), captured);
}

// Frames sent per second of steady-clock time while `passes` run the loop.
struct SendLog {
    std::vector<int64_t> at;
    // Largest gap between consecutive send times, with from as the time before the first one; 0
    // when nothing was sent.
    int64_t maxGap(int64_t from) const {
        int64_t gap = 0, prev = from;
        for (int64_t t : at) {
            gap = std::max(gap, t - prev);
            prev = t;
        }
        return gap;
    }
};

TEST_F(Media, BusyScreenGetsTheTargetRateAlthoughEncodingTakes12ms) {
    tmpl[CaptureKind::Dxgi].dirty = {{0, 0, 800, 600}};
    streaming();
    enc().onEncode = [this] { clock.advanceMs(12); };
    const int before = peer.sink->sends;
    // 3000 ms at 30 fps is 90 frames; the 89 to 92 range allows for the edges of the window.
    const int64_t end = clock.nowMs() + 3000;
    while (clock.nowMs() < end) loopPass();
    // 30 fps: the 12 ms sit inside each 33 ms period, not after it.
    EXPECT_GE(peer.sink->sends - before, 89);
    EXPECT_LE(peer.sink->sends - before, 92);
}

TEST_F(Media, UnchangedScreenIsRefreshedOncePerSecondAndNeverStalls) {
    tmpl[CaptureKind::Dxgi].unchanged = true;
    // The duplication's wait for a change: 8 ms without one.
    tmpl[CaptureKind::Dxgi].onCapture = [this] { clock.advanceMs(8); };
    streaming();
    SendLog sent;
    peer.sink->onSend = [&] { sent.at.push_back(clock.nowMs()); };
    const int64_t start = clock.nowMs();
    int64_t oldestSend = 0;
    while (clock.nowMs() < start + 20'000) {
        loopPass();
        oldestSend = std::max(oldestSend, clock.nowMs() - life.lastFrameSentMs.load());
    }
    // About one frame a second (four of them periodic keyframes) instead of 600.
    EXPECT_GE(sent.at.size(), 19u);
    EXPECT_LE(sent.at.size(), 22u);
    // Refreshes may come up to 40 ms late, and the time since the last send stays under the
    // session loop's stall limit.
    EXPECT_LE(sent.maxGap(start), 1000 + 40);
    EXPECT_LT(oldestSend, SessionLoop::kStallMs);
    // The first keyframe and the periodic ones at 5, 10 and 15 s.
    EXPECT_GE(std::count(peer.sink->keyframes.begin(), peer.sink->keyframes.end(), true), 4);

    // A keyframe asked for goes out at once; so does a frame that changed.
    const int n = peer.sink->sends;
    mp->requestKeyframe();
    passAfter(100);
    EXPECT_EQ(peer.sink->sends, n + 1);
    EXPECT_TRUE(peer.sink->keyframes.back());
    live(CaptureKind::Dxgi).unchanged = false;
    live(CaptureKind::Dxgi).dirty = {{10, 10, 20, 20}};
    passAfter(100);
    EXPECT_EQ(peer.sink->sends, n + 2);

    // An encoder that drops the repeated picture is still asked once a second.
    live(CaptureKind::Dxgi).unchanged = true;
    live(CaptureKind::Dxgi).dirty.clear();
    passAfter(100);
    enc().emptyOutput = true;
    const int encodes = enc().encodes;
    const int64_t until = clock.nowMs() + 3000;
    while (clock.nowMs() < until) loopPass();
    // An encoder that returns nothing for the repeat is asked again only at the refresh pace,
    // about once a second: at most 4 encodes in 3 s.
    EXPECT_LE(enc().encodes - encodes, 4);
}

TEST_F(Media, AChangeInAFrameThePacingSkippedIsSentWithTheNextUnchangedFrame) {
    streaming();
    auto& cap = live(CaptureKind::Dxgi);
    cap.dirty = {{0, 0, 100, 100}};
    passAfter(100);
    const int sent = peer.sink->sends;
    // 32 ms after that frame began: too early, the frame is skipped, but the
    // capture has consumed its change.
    cap.dirty = {{10, 10, 5, 5}};
    // The hook runs on the first capture only: it clears itself and marks that capture changed, so
    // the capture reports the change and pacing then skips that frame.
    cap.onCapture = [&cap] {
        cap.onCapture = nullptr;
        cap.unchanged = false;
    };
    // 32 ms is shorter than the 33.3 ms interval, so this frame is not sent.
    passAfter(32);
    EXPECT_EQ(peer.sink->sends, sent);
    cap.dirty.clear();
    cap.unchanged = true;
    loopPass();
    EXPECT_EQ(peer.sink->sends, sent + 1);
    // The unchanged frame that follows carries the skipped frame's rectangle to the encoder.
    EXPECT_EQ(enc().regions.back(), (std::optional<std::vector<DirtyRect>>{{{10, 10, 5, 5}}}));
    passAfter(100);  // the same picture: only the one frame that follows a change
    passAfter(100);
    EXPECT_EQ(peer.sink->sends, sent + 2);

    // A changed picture the encoder drops is encoded again on the next pass.
    cap.unchanged = false;
    cap.dirty = {{30, 30, 4, 4}};
    enc().emptyOutput = true;
    passAfter(100);
    cap.unchanged = true;
    cap.dirty.clear();
    enc().emptyOutput = false;
    passAfter(40);
    // The dropped change is encoded again 40 ms later, although the capture now reports nothing
    // changed.
    EXPECT_EQ(peer.sink->sends, sent + 3);
}

TEST_F(Media, AChangeIsFollowedByOneMoreFrameAnIntervalLaterThenTheRefreshPace) {
    tmpl[CaptureKind::Dxgi].unchanged = true;
    tmpl[CaptureKind::Dxgi].onCapture = [this] { clock.advanceMs(8); };
    streaming();
    // Two seconds of unchanged frames let the refresh pace settle before the change.
    const int64_t settle = clock.nowMs() + 2000;
    while (clock.nowMs() < settle) loopPass();
    auto& cap = live(CaptureKind::Dxgi);
    SendLog sent;
    peer.sink->onSend = [&] { sent.at.push_back(clock.nowMs()); };
    cap.unchanged = false;
    cap.dirty = {{10, 10, 20, 20}};
    loopPass();
    ASSERT_EQ(sent.at.size(), 1u);
    cap.unchanged = true;
    cap.dirty.clear();
    const int64_t end = clock.nowMs() + 1500;
    while (clock.nowMs() < end) loopPass();
    // The change, one frame a frame interval (33 ms) later, then the
    // once-a-second refresh counted from that one.
    ASSERT_EQ(sent.at.size(), 3u);
    EXPECT_GE(sent.at[1] - sent.at[0], 33);
    EXPECT_LE(sent.at[1] - sent.at[0], 33 + 10);
    EXPECT_GE(sent.at[2] - sent.at[1], 1000);
    EXPECT_LE(sent.at[2] - sent.at[1], 1000 + 10);
}

TEST_F(Media, UnchangedFramesOfAGrabAreLookedAtOncePerInterval) {
    // A grab returns at once; without pacing the skip path would grab ~200
    // times a second.
    tmpl[CaptureKind::Dxgi].unchanged = true;
    // The capture returns at once, so only pacing limits how often it runs.
    tmpl[CaptureKind::Dxgi].waits = false;
    tmpl[CaptureKind::Dxgi].onCapture = [this] { clock.advanceMs(3); };
    streaming();
    const int c0 = live(CaptureKind::Dxgi).captures;
    const int64_t end = clock.nowMs() + 2000;
    while (clock.nowMs() < end) loopPass();
    // 2000 ms at one look per 33.3 ms is about 60 captures; 55 to 62 allows for the edges.
    EXPECT_GE(live(CaptureKind::Dxgi).captures - c0, 55);
    EXPECT_LE(live(CaptureKind::Dxgi).captures - c0, 62);
    EXPECT_LE(peer.sink->sends, 1 + 2);
}

TEST_F(Media, TheEncoderLearnsWhatChangedSinceTheFrameItLastSaw) {
    using Regions = std::optional<std::vector<DirtyRect>>;
    streaming();
    // An empty optional asks the encoder to treat the whole frame as changed.
    EXPECT_EQ(enc().regions.back(), Regions{});  // a new encoder: everything
    auto& cap = live(CaptureKind::Dxgi);
    cap.dirty = {{5, 5, 1, 1}};
    // The bad stride skips this frame before encoding, so its rectangle is added to the next
    // frame's.
    cap.strideDelta = -4;  // skipped before encoding, but its change counts
    passAfter(100);
    cap.strideDelta = 0;
    cap.dirty = {{20, 20, 2, 2}};
    passAfter(100);
    EXPECT_EQ(enc().regions.back(), (Regions{{{5, 5, 1, 1}, {20, 20, 2, 2}}}));
    cap.dirty.clear();  // changed, not known where
    passAfter(100);
    EXPECT_EQ(enc().regions.back(), Regions{});
    cap.unchanged = true;  // the once-a-second refresh changes nothing
    passAfter(1000);
    // An empty list rather than an empty optional: the refresh frame names no changed region.
    EXPECT_EQ(enc().regions.back(), (Regions{std::vector<DirtyRect>{}}));
    // Four encodes: the first frame, the combined change, the whole-frame change and the refresh;
    // the skipped frame adds none.
    EXPECT_EQ(enc().encodes, 4);
}

TEST_F(Media, KeyframesOnConnectPeriodicallyAndOnRequest) {
    streaming();
    auto keys = [&] { return enc().keyframeRequests; };
    const int k0 = keys();
    passAfter(1000);
    EXPECT_EQ(keys(), k0);
    EXPECT_FALSE(peer.sink->keyframes.back());
    // 1000 + 4000 ms puts this pass 5 s after the first keyframe, when the periodic one is due.
    passAfter(4000);  // 5 s since the first keyframe
    EXPECT_EQ(keys(), k0 + 1);
    EXPECT_TRUE(peer.sink->keyframes.back());
    mp->requestKeyframe();
    passAfter(100);
    EXPECT_EQ(keys(), k0 + 2);
    passAfter(100);
    EXPECT_EQ(keys(), k0 + 2);  // the request was consumed

    // A rebuild: new connection, keyframe again on its first frame.
    mp->dropConnectionState();
    // After a rebuild the first-frame flag is cleared, and the next pass makes a second sender and
    // asks for a keyframe on its first frame.
    mp->onRebuilt(clock.nowMs());
    EXPECT_FALSE(mp->firstFrameSent());
    passAfter(100);
    EXPECT_EQ(keys(), k0 + 3);
    EXPECT_EQ(peer.sinksMade, 2);
}

TEST_F(Media, BacklogSuppressesPeriodicKeyframesButNotReconfigures) {
    streaming();
    const int k0 = enc().keyframeRequests;
    // 500,000 buffered bytes is about 488 KB, below the 1000 KB emergency limit.
    peer.sink->buffered = 500'000;                 // CRITICAL: drops 3 of 4, suppresses keyframes
    for (int i = 0; i < 100; ++i) passAfter(100);  // 10 s
    EXPECT_EQ(enc().keyframeRequests, k0);
    // 10 s of passes cross two periodic due times, at 5 s and 10 s, and each suppressed keyframe
    // is logged.
    EXPECT_EQ(log.count("warning|[ABR] Suppressing periodic keyframe (DC buffer too full)"), 2);

    mp->onQualityRequest(720, 0);
    passAfter(100);
    // The quality request reconfigures the encoder, and that keyframe goes out despite the
    // backlog.
    EXPECT_EQ(enc().keyframeRequests, k0 + 1);
}

TEST_F(Media, FirstFrameCountsOnlyWhenDelivered) {
    build();
    mp->startupCapture();
    mp->startupEncoder();
    life.connected = true;
    mp->housekeeping();
    peer.sink->sendOk = false;
    mp->framePass();
    EXPECT_FALSE(mp->firstFrameSent());
    EXPECT_FALSE(log.has("First video frame sent!"));
    peer.sink->sendOk = true;
    const int keys = enc().keyframeRequests;
    // A failed first send leaves the first frame pending, so the next pass asks for a keyframe
    // again.
    passAfter(30);
    EXPECT_EQ(enc().keyframeRequests, keys + 1);
    EXPECT_TRUE(mp->firstFrameSent());
}

TEST_F(Media, RecorderStartsOnTheFirstKeyframeOnce) {
    streaming();
    EXPECT_EQ(recorder.starts, 1);
    EXPECT_TRUE(
        log.has("info|[recording] auto-started on first keyframe: ok=true path=/tmp/rec.h264"));
    passAfter(100);
    // The recorder gets every sent frame with its keyframe flag: the first keyframe, then one
    // ordinary frame.
    EXPECT_EQ(recorder.appendedKeyframes, (std::vector<bool>{true, false}));

    // The next viewer does not start a second recording.
    mp->dropConnectionState();
    // The next pass makes a new sender, whose first keyframe is appended without a second start.
    passAfter(100);
    EXPECT_EQ(recorder.starts, 1);
    EXPECT_EQ(recorder.appendedKeyframes.size(), 3u);
}

TEST_F(Media, RecordingDisabledByPolicyIsLoggedOncePerProcess) {
    recordingEnabled = false;
    streaming();
    mp->dropConnectionState();
    passAfter(100);
    EXPECT_EQ(recorder.starts, 0);
    // Logged once, although two connections each sent a first keyframe.
    EXPECT_EQ(log.count("info|[recording] skipped — disabled by policy"), 1);
}

TEST_F(Media, CursorShapeOnOpeningEdgeAndHiddenMessage) {
    tmpl[CaptureKind::Dxgi].cursorVisible = true;
    tmpl[CaptureKind::Dxgi].cursorW = 2;
    tmpl[CaptureKind::Dxgi].cursorH = 1;
    tmpl[CaptureKind::Dxgi].hotX = 300;  // wider than one byte
    tmpl[CaptureKind::Dxgi].hotY = 1;
    tmpl[CaptureKind::Dxgi].cursorBgra = {1, 2, 3, 4, 5, 6, 7, 8};
    streaming();
    EXPECT_TRUE(peer.controlBinary.empty());  // no overlay yet
    EXPECT_FALSE(live(CaptureKind::Dxgi).overlay);

    mp->setCursorOverlay(true);
    passAfter(100);
    EXPECT_TRUE(live(CaptureKind::Dxgi).overlay);
    // Message 0x11, 0xFF, then the hotspot as one byte each (300 keeps only its low byte, 44),
    // width and height as 16-bit little-endian, then each pixel with its first and third bytes
    // swapped: 1,2,3,4 becomes 3,2,1,4.
    const std::vector<uint8_t> shape{0x11, 0xFF, 300 & 0xFF, 1, 2, 0, 1, 0, 3, 2, 1, 4, 7, 6, 5, 8};
    ASSERT_EQ(peer.controlBinary.size(), 1u);
    EXPECT_EQ(peer.controlBinary[0], shape);

    // An unchanged shape is not sent again until the capture reports a change.
    passAfter(100);  // unchanged
    EXPECT_EQ(peer.controlBinary.size(), 1u);
    live(CaptureKind::Dxgi).cursorChanged = true;
    passAfter(100);
    EXPECT_EQ(peer.controlBinary.size(), 2u);

    live(CaptureKind::Dxgi).cursorVisible = false;
    passAfter(100);
    passAfter(100);
    // Two passes with the cursor hidden give one hidden message, 0x11, 0xFE and six zero bytes.
    ASSERT_EQ(peer.controlBinary.size(), 3u);
    EXPECT_EQ(peer.controlBinary[2], (std::vector<uint8_t>{0x11, 0xFE, 0, 0, 0, 0, 0, 0}));

    // Channel closes and reopens: the shape goes out again.
    live(CaptureKind::Dxgi).cursorVisible = true;
    peer.controlOpen = false;
    passAfter(100);
    peer.controlOpen = true;
    // When the control channel reopens, the shape goes out again without any change in the cursor.
    passAfter(100);
    EXPECT_EQ(peer.controlBinary.size(), 4u);
}

TEST_F(Media, OversizedCursorShapeIsDownscaledAndShortImageSkipped) {
    auto& t = tmpl[CaptureKind::Dxgi];
    t.cursorVisible = true;
    t.cursorW = 512;
    t.cursorH = 512;
    t.hotX = 100;
    t.hotY = 50;
    t.cursorBgra.assign(512 * 512 * 4, 0x40);
    streaming();
    mp->setCursorOverlay(true);
    passAfter(100);
    ASSERT_EQ(peer.controlBinary.size(), 1u);
    const auto& m = peer.controlBinary[0];
    EXPECT_LE(m.size(), MediaPipeline::kMaxCursorMessageBytes);
    // 512/3 rounded up is 171, and 8 + 171*171*4 = 116972 bytes; hotspot x 100 becomes 33.
    EXPECT_EQ(m[4] | m[5] << 8, 171);  // 512 / 3, rounded up
    EXPECT_EQ(m.size(), 8u + 171 * 171 * 4);
    EXPECT_EQ(m[2], 33);
    EXPECT_TRUE(
        log.has("[cursor] pointer shape 512x512 exceeds 262144 bytes — downscaled to 171x171"));

    // 16 bytes cannot hold a 512x512 image, so the changed shape is not sent.
    live(CaptureKind::Dxgi).cursorBgra.resize(16);
    live(CaptureKind::Dxgi).cursorChanged = true;
    passAfter(100);
    EXPECT_EQ(peer.controlBinary.size(), 1u);
    EXPECT_TRUE(log.has("not sent"));
}

// ---------------------------------------------------------------- capture ladder

TEST_F(Media, LadderTriesDxgiThenGdiFromTheThirdRetry) {
    tmpl[CaptureKind::Dxgi].initOk = false;
    tmpl[CaptureKind::Gdi].initOk = false;
    build();
    // The first pass tries DXGI at once; a second pass at the same time is throttled but still
    // updates the watchdog heartbeat.
    mp->ladderPass();
    EXPECT_EQ(madeCount(CaptureKind::Dxgi), 1);
    mp->ladderPass();  // throttled
    EXPECT_EQ(madeCount(CaptureKind::Dxgi), 1);
    EXPECT_EQ(ps.watchdogHeartbeatMs.load(), clock.nowMs());
    clock.advanceMs(2000);
    mp->ladderPass();
    EXPECT_EQ(madeCount(CaptureKind::Gdi), 0);
    clock.advanceMs(2000);
    // Passes are 2000 ms apart; the third DXGI failure brings in the first GDI attempt.
    mp->ladderPass();
    EXPECT_EQ(madeCount(CaptureKind::Dxgi), 3);
    EXPECT_EQ(madeCount(CaptureKind::Gdi), 1);
    EXPECT_TRUE(log.has("warning|DXGI failed 3 times — switching to GDI fallback"));
    EXPECT_EQ(log.count("error|GDI fallback also failed"), 1);

    tmpl[CaptureKind::Gdi].initOk = true;
    clock.advanceMs(2000);
    mp->ladderPass();
    EXPECT_EQ(mp->captureKind(), CaptureKind::Gdi);
    EXPECT_NE(mp->encoder(), nullptr);
    EXPECT_EQ(peer.jsonCount(kFallbackGdi), 1);
    EXPECT_TRUE(log.has("info|GDI fallback capture: 1920x1080"));
    // Four ladder passes ran, and the last one succeeded on GDI and built an encoder.
    EXPECT_EQ(mp->stats().ladderRetries, 4);
    EXPECT_FALSE(bounds.empty());
    EXPECT_GE(displayReports, 4);
}

TEST_F(Media, StarvedDeathRoutesToGdiUntilATopologyChange) {
    streaming();
    // A capture that died before its first frame counts as a starved death.
    live(CaptureKind::Dxgi).dead = true;
    live(CaptureKind::Dxgi).starved = true;
    clock.advanceMs(100);
    mp->ladderPass();
    EXPECT_EQ(mp->stats().starvedDeaths, 1);
    EXPECT_TRUE(
        log.has("warning|capture backend died starved (no first frame) — ladder will "
                "prefer GDI (starved deaths: 1)"));
    EXPECT_TRUE(log.has("warning|capture backend marked dead — resetting for ladder re-acquire"));
    // Re-acquired at once on GDI, without a new DXGI capture.
    EXPECT_EQ(mp->captureKind(), CaptureKind::Gdi);  // at once, no DXGI attempt
    EXPECT_EQ(madeCount(CaptureKind::Dxgi), 1);

    // A monitor switch also stays on GDI while starved.
    mp->requestMonitorSwitch(1);
    passAfter(100);
    EXPECT_EQ(mp->captureKind(), CaptureKind::Gdi);
    EXPECT_EQ(live(CaptureKind::Gdi).initIndex, 1);

    // reenumerateAndAnnounce now reports monitor 1, which the DXGI re-probe opens.
    reenumIndex = 1;
    mp->notifyTopologyChanged();
    passAfter(100);
    EXPECT_EQ(mp->stats().starvedDeaths, 0);
    EXPECT_TRUE(
        log.has("[topology] resetting DXGI starve memory (1 death(s)) — re-probing DXGI "
                "on the new topology"));
    EXPECT_EQ(mp->captureKind(), CaptureKind::Dxgi);
    EXPECT_EQ(live(CaptureKind::Dxgi).initIndex, 1);
    EXPECT_TRUE(log.has("info|[topology] capture re-initialized: 1920x1080"));
}

TEST_F(Media, ResolutionReinitSwallowsTheFollowingTopologyReport) {
    streaming();
    const int dxgiBefore = madeCount(CaptureKind::Dxgi);
    mp->notifyTopologyChanged();
    mp->requestResolutionReinit();
    sleeps.clear();
    passAfter(100);
    EXPECT_EQ(madeCount(CaptureKind::Dxgi), dxgiBefore + 1);
    // The re-init starts with a 250 ms sleep, and the topology report before it logs no change of
    // its own.
    EXPECT_EQ(sleeps.front(), 250);
    EXPECT_FALSE(log.has("[topology] display change detected"));
    EXPECT_TRUE(log.has("info|[resolution] forcing capture re-init after host display change"));
}

TEST_F(Media, CaptureWithoutEncoderIsRetriedAndDroppedOnFailure) {
    build();
    encoderBuildOk = false;
    // No capture yet, so this pass makes one; the failed encoder build drops it again.
    mp->ladderPass();
    EXPECT_EQ(mp->capture(), nullptr);
    EXPECT_TRUE(log.has("error|Encoder init failed after capture retry"));
    encoderBuildOk = true;
    clock.advanceMs(2000);
    mp->ladderPass();
    EXPECT_NE(mp->encoder(), nullptr);
    EXPECT_TRUE(log.has("info|DXGI retry succeeded: 1920x1080"));

    // A capture left without an encoder gets one from the ladder instead of
    // blocking it for good.
    cfg.unattendedMode = true;
    build();
    mp->startupCapture();
    encoderBuildOk = false;
    EXPECT_EQ(mp->startupEncoder(), StartupEncoderResult::Failed);
    ASSERT_NE(mp->capture(), nullptr);
    encoderBuildOk = true;
    // The ladder builds the missing encoder for the capture it already has; GDI, since unattended
    // start-up uses GDI.
    mp->ladderPass();
    EXPECT_NE(mp->encoder(), nullptr);
    EXPECT_EQ(mp->captureKind(), CaptureKind::Gdi);
}

TEST_F(Media, MonitorSwitchRebuildsTheEncoderWhenReconfigureFails) {
    streaming();
    // The template change reaches only the capture made for the switch.
    tmpl[CaptureKind::Dxgi].width = 2560;
    tmpl[CaptureKind::Dxgi].height = 1440;
    enc().reconfigureOk = false;
    const int keys = enc().keyframeRequests;
    const auto* old = &enc();
    mp->requestMonitorSwitch(1);
    passAfter(100);
    EXPECT_TRUE(log.has("info|[multi-monitor] switching capture to index 1"));
    EXPECT_TRUE(
        log.has("warning|[multi-monitor] encoder reconfigure failed — rebuilding encoder "
                "at 2560x1440"));
    EXPECT_NE(&enc(), old);
    EXPECT_EQ(enc().config.width, 2560);
    // The old encoder gets no keyframe request; the new one gets one because it was marked
    // reconfigured.
    EXPECT_EQ(old->keyframeRequests, keys);
    EXPECT_EQ(enc().keyframeRequests, 1);  // the reconfigured mark forces a keyframe
    EXPECT_EQ(mp->lastWidth(), 2560);
    EXPECT_EQ(bounds.back(), (std::array<int32_t, 4>{0, 0, 2560, 1440}));

    tmpl[CaptureKind::Dxgi].initOk = false;
    // With init failing on index 3 the switch is logged as failed.
    mp->requestMonitorSwitch(3);
    passAfter(100);
    EXPECT_TRUE(log.has("warning|[multi-monitor] reinit failed on index 3"));
}

// ---------------------------------------------------------------- secure desktop

class SecureMedia : public Media {
  protected:
    void SetUp() override {
        cfg.sessionId = "s1";
        cfg.inputPipeName = "kvd-input";
        cfg.shmV2 = true;
        // 1280x1024 sets shared-memory frames apart from DXGI's 1920x1080; the session id "s1" is
        // what makeShmV2 expects.
        tmpl[CaptureKind::ShmV2].width = 1280;
        tmpl[CaptureKind::ShmV2].height = 1024;
    }
    void enter() {
        // The pipeline hears the event before the probe reports the secure desktop, and the switch
        // deferred by the event is applied on the next pass.
        mp->secureDesktopEntered();
        secure = true;
        passAfter(100);
    }
    void exit() {
        mp->secureDesktopExited();
        secure = false;
        passAfter(100);
    }
};

TEST_F(SecureMedia, EnterTakesSharedMemoryAndExitReturnsToDxgi) {
    streaming();
    enter();
    EXPECT_TRUE(log.has("warning|Secure Desktop entered — capture switch pending"));
    EXPECT_TRUE(log.has("warning|Applying deferred capture switch: secure desktop ENTER"));
    EXPECT_EQ(mp->captureKind(), CaptureKind::ShmV2);
    EXPECT_TRUE(mp->shmActive());
    EXPECT_TRUE(log.has("info|Switched to SharedMemoryCaptureV2: 1280x1024"));
    EXPECT_EQ(mp->lastWidth(), 1280);
    EXPECT_EQ(enc().config.width, 1280);

    exit();
    EXPECT_TRUE(log.has("info|Secure Desktop exited — capture switch pending"));
    EXPECT_TRUE(log.has("info|Applying deferred capture switch: secure desktop EXIT"));
    EXPECT_EQ(mp->captureKind(), CaptureKind::Dxgi);
    EXPECT_FALSE(mp->shmActive());
    EXPECT_TRUE(log.has("info|Switched back to DXGI capture: 1920x1080"));
    // Without the transition bridge, switching sends no transition messages.
    EXPECT_TRUE(transitions.empty());
}

TEST_F(SecureMedia, EnterFallsBackToV1ThenToGdiStopgap) {
    tmpl[CaptureKind::ShmV2].initOk = false;
    streaming();
    enter();
    EXPECT_EQ(mp->captureKind(), CaptureKind::ShmV1);
    // The V1 capture keeps the default 1920x1080, so this line shows the V1 path, not V2.
    EXPECT_TRUE(log.has("info|Switched to SharedMemoryCapture: 1920x1080"));

    exit();
    tmpl[CaptureKind::ShmV1].initOk = false;
    enter();
    EXPECT_TRUE(
        log.has("warning|shm-capture unavailable on secure-desktop enter — trying GDI "
                "stopgap"));
    EXPECT_EQ(mp->captureKind(), CaptureKind::Gdi);
    EXPECT_FALSE(mp->shmActive());
    EXPECT_TRUE(log.has("info|Switched to GDI capture (fallback): 1920x1080"));

    // The shared-memory retry picks the helper up once it serves, every 2 s at most.
    tmpl[CaptureKind::ShmV2].initOk = true;
    // After 2000 ms the shared-memory retry runs again and finds V2 serving.
    passAfter(2000);
    EXPECT_EQ(mp->captureKind(), CaptureKind::ShmV2);
    EXPECT_TRUE(log.has("info|shm-capture retry succeeded — secure desktop now visible"));
}

TEST_F(SecureMedia, GuardKeepsASharedMemoryCaptureAlreadyServing) {
    cfg.captureEnterGuard = true;
    streaming();
    enter();
    const int made2 = madeCount(CaptureKind::ShmV2);
    enter();
    // The second enter makes no new V2 capture while one is serving.
    EXPECT_EQ(madeCount(CaptureKind::ShmV2), made2);
    EXPECT_TRUE(
        log.has("info|secure desktop ENTER: shared-memory capture already serving — "
                "keeping it"));
    EXPECT_TRUE(mp->shmActive());
}

TEST_F(SecureMedia, ShmEncoderFailureKeepsPreviousCaptureAndEncoder) {
    streaming();
    ScreenCapture* before = mp->capture();
    VideoEncoder* encBefore = mp->encoder();
    encoderBuildOk = false;
    // V2 opens but its encoder fails; with V1 and GDI refused too, the previous pair stays.
    tmpl[CaptureKind::ShmV1].initOk = false;
    tmpl[CaptureKind::Gdi].initOk = false;
    enter();
    EXPECT_TRUE(
        log.has("error|Encoder rebuild for SHM v2 capture FAILED — keeping previous "
                "capture+encoder"));
    EXPECT_EQ(mp->capture(), before);
    EXPECT_EQ(mp->encoder(), encBefore);
}

TEST_F(SecureMedia, LadderAcquiresSharedMemoryOnTheSecureDesktop) {
    build();
    secure = true;
    mp->ladderPass();
    EXPECT_EQ(mp->captureKind(), CaptureKind::ShmV2);
    EXPECT_TRUE(mp->shmActive());
    EXPECT_TRUE(log.has("info|shm-capture acquired on lazy retry (secure desktop)"));
    EXPECT_EQ(peer.jsonCount(kFallbackShm), 1);
    // On the secure desktop the ladder goes to shared memory without trying DXGI.
    EXPECT_EQ(madeCount(CaptureKind::Dxgi), 0);
}

TEST_F(SecureMedia, WithoutShmMakersTheEnterFallsToGdi) {
    shmMakersPresent = false;
    streaming();
    enter();
    EXPECT_EQ(mp->captureKind(), CaptureKind::Gdi);
    EXPECT_FALSE(mp->shmActive());
}

TEST_F(SecureMedia, ExitAfterStarvedDeathRoutesThroughTheLadder) {
    streaming();
    enter();
    // DXGI starved earlier in this process: simulate with a starved DXGI death.
    tmpl[CaptureKind::ShmV2].dead = false;
    live(CaptureKind::ShmV2).dead = true;
    live(CaptureKind::ShmV2).starved = true;
    mp->ladderPass();
    ASSERT_EQ(mp->stats().starvedDeaths, 1);
    passAfter(100);  // ladder re-acquires shm (still secure)
    exit();
    EXPECT_TRUE(
        log.has("warning|secure-desktop EXIT: DXGI previously starved on this host — "
                "routing to GDI via ladder"));
    // With a starved death on record, the exit leaves no capture and the next ladder pass, 2000 ms
    // later, takes GDI.
    EXPECT_EQ(mp->capture(), nullptr);
    clock.advanceMs(2000);
    mp->ladderPass();
    EXPECT_EQ(mp->captureKind(), CaptureKind::Gdi);
}

class BridgeMedia : public SecureMedia {
  protected:
    void SetUp() override {
        SecureMedia::SetUp();
        // The bridge keeps shared memory streaming after exit while a DXGI candidate is probed,
        // and candidate promotion lets that candidate take over.
        cfg.transitionBridge = true;
        cfg.dxgiCandidatePromotion = true;
    }
};

TEST_F(BridgeMedia, CandidatePromotedAfterFifteenFramesWithinFiveSeconds) {
    streaming();
    enter();
    exit();
    EXPECT_TRUE(
        log.has("info|secure desktop EXIT under transition bridge — probing a DXGI "
                "candidate"));
    EXPECT_TRUE(mp->candidateActive());
    EXPECT_EQ(mp->captureKind(), CaptureKind::ShmV2);  // the bridge keeps streaming
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_EQ(dumpJson(transitions[0]),
              R"({"from":"shm2","reason":"bridge_probe_started","to":"dxgi-candidate"})");

    // Still a candidate after 14 passes; the 15th frame promotes it and releases the bridge once.
    for (int i = 0; i < 14; ++i) passAfter(100);
    EXPECT_TRUE(mp->candidateActive());
    passAfter(100);
    EXPECT_FALSE(mp->candidateActive());
    EXPECT_EQ(mp->captureKind(), CaptureKind::Dxgi);
    EXPECT_FALSE(mp->shmActive());
    EXPECT_EQ(bridgeReleases, 1);
    EXPECT_EQ(dumpJson(transitions.back()),
              R"({"from":"shm2","reason":"candidate_promoted","to":"dxgi"})");
    EXPECT_TRUE(log.has("info|DXGI candidate PROMOTED after behavioral proof: 1920x1080"));
    EXPECT_EQ(mp->lastWidth(), 1920);
}

TEST_F(BridgeMedia, BlackCandidateGivesUpToGdi) {
    streaming();
    enter();
    tmpl[CaptureKind::Dxgi].frameValid = false;
    exit();
    // Invalid frames never prove the candidate, so within 60 passes of 100 ms it gives up to GDI.
    for (int i = 0; i < 60 && mp->candidateActive(); ++i) passAfter(100);
    EXPECT_FALSE(mp->candidateActive());
    EXPECT_TRUE(
        log.has("warning|DXGI candidate failed behavioral proof (Basic Render class) — "
                "committing to GDI under the bridge"));
    EXPECT_EQ(mp->captureKind(), CaptureKind::Gdi);
    EXPECT_FALSE(mp->shmActive());
    EXPECT_EQ(bridgeReleases, 1);
    EXPECT_EQ(peer.jsonCount(kFallbackGdi), 1);
    EXPECT_EQ(dumpJson(transitions.back()),
              R"({"from":"shm2","reason":"candidate_gave_up","to":"gdi"})");
}

TEST_F(BridgeMedia, CandidateGiveUpWithoutGdiAndDuringSecureDesktop) {
    streaming();
    enter();
    tmpl[CaptureKind::Dxgi].frameValid = false;
    tmpl[CaptureKind::Gdi].initOk = false;
    exit();
    for (int i = 0; i < 60 && mp->candidateActive(); ++i) passAfter(100);
    EXPECT_EQ(dumpJson(transitions.back()),
              R"({"from":"shm2","reason":"candidate_gave_up_no_fallback","to":"none"})");
    // With GDI refused too, the transition reads "none" and shared memory keeps streaming.
    EXPECT_EQ(mp->captureKind(), CaptureKind::ShmV2);

    // A fresh probe whose window runs out while the secure desktop is shown
    // again (its enter event not applied yet) stays on shared memory.
    exit();
    ASSERT_TRUE(mp->candidateActive());
    // The secure desktop is reported without an enter event, so the candidate's window runs out
    // while it is shown.
    secure = true;
    for (int i = 0; i < 60 && mp->candidateActive(); ++i) passAfter(100);
    EXPECT_TRUE(
        log.has("info|DXGI candidate window expired during secure desktop — staying on SHM"));
    EXPECT_EQ(mp->captureKind(), CaptureKind::ShmV2);
}

TEST_F(BridgeMedia, EnterCancelsTheCandidate) {
    streaming();
    enter();
    exit();
    ASSERT_TRUE(mp->candidateActive());
    enter();
    EXPECT_FALSE(mp->candidateActive());
    EXPECT_TRUE(log.has("info|secure desktop ENTER — cancelling the DXGI candidate probe"));
    EXPECT_EQ(mp->captureKind(), CaptureKind::ShmV2);
    EXPECT_TRUE(mp->shmActive());
}

TEST_F(BridgeMedia, CandidateInitFailureKeepsTheBridge) {
    streaming();
    enter();
    tmpl[CaptureKind::Dxgi].initOk = false;
    exit();
    // When the candidate fails to open, no probe starts and the bridge keeps streaming.
    EXPECT_TRUE(log.has("warning|DXGI candidate init failed — bridge keeps carrying the stream"));
    EXPECT_FALSE(mp->candidateActive());
    EXPECT_EQ(mp->captureKind(), CaptureKind::ShmV2);
}

// ---------------------------------------------------------------- mismatched encoder

TEST_F(SecureMedia, FailedEncoderRebuildNeverEncodesAMismatchedFrame) {
    streaming();
    enter();  // 1280x1024 shared memory with its encoder
    EXPECT_EQ(enc().config.width, 1280);
    const int encodes = enc().encodes;
    encoderBuildOk = false;
    enc().reconfigureOk = false;
    exit();  // DXGI 1920x1080, encoder build fails: old encoder kept
    EXPECT_TRUE(
        log.has("error|Encoder rebuild for DXGI restore FAILED — keeping previous encoder"));
    EXPECT_EQ(mp->captureKind(), CaptureKind::Dxgi);
    // The DXGI size is not recorded, since no encoder matches it yet.
    EXPECT_EQ(mp->lastWidth(), 1280);  // not recorded as seen
    passAfter(100);
    // A 1920x1080 frame is not encoded by the 1280x1024 encoder.
    EXPECT_EQ(enc().encodes, encodes);
    EXPECT_TRUE(log.has("does not match the encoder source 1280x1024"));
    // The size check asked for a reconfigure at the new size.
    EXPECT_EQ(enc().reconfigures.back().srcW, 1920);

    enc().reconfigureOk = true;
    passAfter(1000);
    passAfter(100);
    EXPECT_GT(enc().encodes, encodes);
    // Every encoded stride is one of the two source widths times 4 bytes.
    for (auto s : enc().encodeStrides) EXPECT_TRUE(s == 1280 * 4 || s == 1920 * 4);
}

// ---------------------------------------------------------------- status and display state

TEST_F(Media, StatusReportAtMostEveryTwoSeconds) {
    build();
    statusEnabled = true;
    mp->ladderPass();
    // Two passes at the same time give one report; the next comes 2000 ms later.
    mp->ladderPass();
    EXPECT_EQ(statusReports, 1);
    clock.advanceMs(2000);
    mp->ladderPass();
    EXPECT_EQ(statusReports, 2);
    statusEnabled = false;
    clock.advanceMs(2000);
    mp->ladderPass();
    // Turned off, no report goes out even though 2000 ms have passed.
    EXPECT_EQ(statusReports, 2);
}

TEST_F(Media, ConnectedEngineWithoutCaptureReportsOncePerConnection) {
    tmpl[CaptureKind::Dxgi].initOk = false;
    tmpl[CaptureKind::Gdi].initOk = false;
    build();
    life.connected = true;
    mp->housekeeping();
    mp->housekeeping();
    // The display state is cleared once per connection without capture, and again after the
    // connection state is dropped.
    EXPECT_EQ(displayClears, 1);
    mp->dropConnectionState();
    mp->housekeeping();
    EXPECT_EQ(displayClears, 2);
}

}  // namespace
}  // namespace kvd

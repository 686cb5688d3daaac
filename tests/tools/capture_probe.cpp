// Drives the capture classes on a real display for the system tests. Reads
// one command a line from stdin and answers each with one JSON line:
//   open gdi|dxgi <monitor> [overlay]  -> {"ok","w","h","ox","oy","dead"}
//   frame                              -> {"valid","w","h","stride","dirty":[[x,y,w,h]..],
//                                          "unchanged","dead","starved"}
//   until_dirty <ms>                   -> frames until one carries dirty rectangles (same shape)
//   until_valid <ms>                   -> frames until a valid one (same shape, plus "tries")
//   px <x> <y>                         -> {"b","g","r"} of the last valid frame
//   cursor                             -> {"visible","w","h","hx","hy","x","y"}
//   monitors                           -> the "monitor_list" message
//   modes                              -> the "resolution_list" message
//   change <w> <h>                     -> {"ok"} (host mode change, restored at exit)
//   restore                            -> {"ok"}
//   watch_start <intervalMs> / watch_stop -> secure desktop messages as {"event":<message>}
//   noise_start / noise_stop           -> {"ok"[,"errors"]}: another X connection of this
//                                         process keeps failing requests
//   quit
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/dxgi_capture.h"
#include "capture/gdi_capture.h"
#include "capture/monitor_manager.h"
#include "capture/resolution_manager.h"
#include "capture/secure_desktop_watcher.h"
#include "common/json_util.h"
#include "common/log.h"
#include "platform/desktop_probe.h"
#include "platform/displays.h"
#include "platform/linux/x11_util.h"

namespace {

// Guards stdout so that command answers and the secure desktop watcher's event lines, which all go
// through emit, each come out as one whole line.
std::mutex gOut;

// The logger is flushed before the answer is written, and std::endl flushes stdout, so the test
// sees the line at once and finds every log line that came before it.
void emit(const kvd::Json& j) {
    // Tests read the log right after an answer.
    kvd::logger().flush();
    std::lock_guard<std::mutex> lk(gOut);
    std::cout << kvd::dumpJson(j) << std::endl;
}

// Keeps state from one command to the next: the open capture, a copy of the last valid frame for
// px, the resolution manager that restores a changed mode, the watcher and the noise thread.
struct Probe {
    std::string display;
    std::unique_ptr<kvd::ScreenCapture> cap;
    // Holds stride * height bytes of the last valid frame; lastW and lastH stay 0 until one
    // arrives, so px answers "outside" before that.
    std::vector<uint8_t> last;
    int32_t lastW = 0, lastH = 0, lastStride = 0;
    std::unique_ptr<kvd::ResolutionManager> res;
    std::unique_ptr<kvd::SecureDesktopWatcher> watcher;
    // Written by the main thread and polled by the noise thread's loop, so it is atomic.
    std::atomic<bool> noisy{false};
    std::thread noise;
    // Written by the noise thread just before it ends and read only after join, so join orders the
    // two accesses.
    unsigned long noiseErrors = 0;

    // Requests that fail on a connection of their own (mapping a window id
    // that was never created), as another component's would.
    bool startNoise() {
        // Opens a connection of its own, so the errors land on it and not on the capture's
        // connection; if the open fails, no thread is started.
        auto d = kvd::platform::openDisplay(display);
        if (!d) return false;
        noisy = true;
        // The lambda takes over the connection by move, so it lives exactly as long as the thread.
        noise = std::thread([this, d = std::move(d)]() mutable {
            // XAllocID only reserves an id, so mapping it fails on every request.
            const Window bogus = XAllocID(d.get());
            // Counts only the errors this loop causes, relative to the connection's count at the
            // start.
            const unsigned long before = kvd::platform::xErrorCount(d.get());
            while (noisy) {
                for (int i = 0; i < 20; ++i) XMapWindow(d.get(), bogus);
                // XSync waits for the 20 requests to be processed, so their errors are counted
                // before noisy is checked again.
                XSync(d.get(), False);
            }
            noiseErrors = kvd::platform::xErrorCount(d.get()) - before;
        });
        return true;
    }
    // With no thread started, joinable is false and this only returns the stored count, which is 0
    // at first; main calls it at exit either way.
    unsigned long stopNoise() {
        noisy = false;
        if (noise.joinable()) noise.join();
        return noiseErrors;
    }

    kvd::Json frame() {
        const auto f = cap->captureFrame();
        kvd::Json j = {
            {"valid", f.valid && f.data}, {"w", f.width},          {"h", f.height},
            {"stride", f.stride},         {"dead", cap->isDead()}, {"starved", cap->diedStarved()}};
        kvd::Json dirty = kvd::Json::array();
        for (const auto& r : f.dirtyRects) dirty.push_back({r.x, r.y, r.width, r.height});
        j["dirty"] = dirty;
        j["unchanged"] = f.unchanged;
        if (f.valid && f.data) {
            // The size is computed in size_t; for example a 1920-wide frame with stride 7680 and
            // height 1080 copies 8294400 bytes.
            last.assign(f.data, f.data + static_cast<size_t>(f.stride) * f.height);
            lastW = f.width;
            lastH = f.height;
            lastStride = f.stride;
        }
        // releaseFrame gets a copy of f because f is const; the bytes were copied into last before
        // this, and nothing reads f.data afterwards.
        auto copy = f;
        cap->releaseFrame(copy);
        return j;
    }
};

}  // namespace

int main(int argc, char** argv) {
    Probe p;
    // Arguments are read in pairs, so a trailing "--display" with no value is ignored.
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--display") p.display = argv[i + 1];
    std::string line;
    // End of input ends the loop and runs the same shutdown as quit.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "open") {
            std::string backend, overlay;
            // With no monitor given the index stays -1, and overlay stays empty, so the cursor
            // overlay is turned off.
            int32_t monitor = -1;
            in >> backend >> monitor >> overlay;
            // The old capture is destroyed before the new one is made, so two captures never exist
            // at the same time.
            p.cap.reset();
            // Any backend word other than "gdi" selects the DXGI class.
            if (backend == "gdi")
                p.cap = std::make_unique<kvd::GdiCapture>(p.display);
            else
                p.cap = std::make_unique<kvd::DxgiCapture>(p.display);
            // The size, origin and dead flag are reported even when init fails, and the overlay is
            // set either way.
            const bool ok = p.cap->init(monitor);
            p.cap->setCursorOverlay(overlay == "overlay");
            emit({{"ok", ok},
                  {"w", p.cap->width()},
                  {"h", p.cap->height()},
                  {"ox", p.cap->originX()},
                  {"oy", p.cap->originY()},
                  {"dead", p.cap->isDead()}});
        } else if (cmd == "frame" && p.cap) {
            emit(p.frame());
        } else if ((cmd == "until_dirty" || cmd == "until_valid") && p.cap) {
            // Waits 2000 ms when no number follows; do-while takes at least one frame even with 0
            // ms.
            int ms = 2000;
            in >> ms;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            kvd::Json j;
            int tries = 0;
            do {
                j = p.frame();
                ++tries;
                // until_dirty stops at a non-empty dirty list and until_valid at a valid frame;
                // both variants get "tries".
                if (cmd == "until_dirty" ? !j["dirty"].empty() : j["valid"].get<bool>()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } while (std::chrono::steady_clock::now() < end);
            j["tries"] = tries;
            emit(j);
        } else if (cmd == "px") {
            int x = 0, y = 0;
            in >> x >> y;
            // Checks against the last valid frame, so every px before the first valid frame
            // answers "outside".
            if (x < 0 || y < 0 || x >= p.lastW || y >= p.lastH) {
                emit({{"error", "outside"}});
                continue;
            }
            // 4 bytes a pixel in B, G, R order; for x=10, y=2 and stride 7680 the offset is 2*7680
            // + 40 = 15400.
            const uint8_t* q = p.last.data() + static_cast<size_t>(y) * p.lastStride + x * 4;
            emit({{"b", q[0]}, {"g", q[1]}, {"r", q[2]}});
        } else if (cmd == "cursor" && p.cap) {
            uint16_t x = 0, y = 0;
            p.cap->cursorPosition(x, y);
            emit({{"visible", p.cap->cursorVisible()},
                  {"w", p.cap->cursorWidth()},
                  {"h", p.cap->cursorHeight()},
                  {"hx", p.cap->cursorHotspotX()},
                  {"hy", p.cap->cursorHotspotY()},
                  {"x", x},
                  {"y", y},
                  {"shapeBytes", p.cap->cursorShape().size()}});
        } else if (cmd == "monitors") {
            // Built fresh on each call; the send callback only stores the message, and refresh
            // runs before the list is sent.
            kvd::MonitorManager m(kvd::platform::createDisplays(p.display));
            std::string sent;
            m.setSendJson([&](const std::string& s) { sent = s; });
            m.refresh();
            m.sendMonitorList();
            emit(*kvd::parseJson(sent));
        } else if (cmd == "modes" || cmd == "change" || cmd == "restore") {
            // Made on the first modes, change or restore and kept after that, so restore undoes an
            // earlier change and the reset at exit restores the mode too.
            if (!p.res)
                p.res = std::make_unique<kvd::ResolutionManager>(
                    "", kvd::platform::createDisplays(p.display));
            if (cmd == "modes") {
                emit(*kvd::parseJson(kvd::buildResolutionListJson(p.res->listModes())));
            } else if (cmd == "change") {
                int32_t w = 0, h = 0;
                in >> w >> h;
                emit({{"ok", p.res->change(w, h, true, true)}});
            } else {
                emit({{"ok", p.res->restore()}});
            }
        } else if (cmd == "watch_start") {
            // A missing interval leaves 250 ms.
            uint32_t interval = 250;
            in >> interval;
            p.watcher = std::make_unique<kvd::SecureDesktopWatcher>(
                interval, kvd::platform::createDesktopProbe(p.display));
            // Watcher messages that do not parse as JSON are dropped; the others are wrapped as
            // {"event": message}.
            p.watcher->start([](const std::string& msg) {
                if (auto j = kvd::parseJson(msg)) emit({{"event", *j}});
            });
            emit({{"ok", true}});
        } else if (cmd == "watch_stop") {
            if (p.watcher) p.watcher->stop();
            emit({{"ok", true}});
        } else if (cmd == "noise_start") {
            // Refuses while a noise thread is still joinable, and the short-circuit keeps a second
            // thread from starting.
            emit({{"ok", !p.noise.joinable() && p.startNoise()}});
        } else if (cmd == "noise_stop") {
            emit({{"ok", true}, {"errors", p.stopNoise()}});
        } else if (cmd == "quit") {
            break;
        } else {
            // frame, until_dirty, until_valid and cursor also land here before any open, since
            // their branches need a capture.
            emit({{"error", "unknown command"}});
        }
    }
    // Stopping the watcher first means no event line follows the shutdown; the noise thread is
    // joined before the capture and the resolution manager go.
    if (p.watcher) p.watcher->stop();
    p.stopNoise();
    p.cap.reset();
    p.res.reset();  // restores a changed mode
    return 0;
}

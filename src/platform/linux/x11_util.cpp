#include "platform/linux/x11_util.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>

#include "common/log.h"
#include "platform/displays.h"

namespace kvd::platform {

namespace {
// Errors are counted per connection: each connection has its own thread, and
// one component's failed request (a grab racing a mode change, say) must not
// be taken by another as its own failure.
struct ErrorTally {
    unsigned long count = 0;
    int lastCode = 0;
};
std::mutex gErrorsMu;
std::unordered_map<const Display*, ErrorTally> gErrors;
// Set when a connection broke, cleared by the next connection that opens.
std::atomic<bool> gServerLost{false};

int onXError(Display* d, XErrorEvent* e) {
    std::lock_guard<std::mutex> lk(gErrorsMu);
    ErrorTally& t = gErrors[d];
    ++t.count;
    t.lastCode = e->error_code;
    return 0;
}

ErrorTally tallyOf(const Display* d) {
    std::lock_guard<std::mutex> lk(gErrorsMu);
    const auto it = gErrors.find(d);
    return it == gErrors.end() ? ErrorTally{} : it->second;
}

// A closed connection's address is reused by the next one opened.
void forgetErrors(const Display* d) {
    std::lock_guard<std::mutex> lk(gErrorsMu);
    gErrors.erase(d);
}

int onXIOError(Display*) {
    // Connections opened here get an exit handler (below) that keeps the
    // process alive; this one only records the loss.
    if (!gServerLost.exchange(true)) logger().error("[x11] connection to the X server lost");
    logger().flush();
    return 0;
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(onXError);
        XSetIOErrorHandler(onXIOError);
    });
}
}  // namespace

// Connections whose IO broke: Xlib may not be entered on them again.
std::mutex gBrokenMu;
std::set<Display*> gBroken;

void onXIOExit(Display* d, void*) {
    // Returning leaves the connection unusable but the process running; the
    // owner notices failed requests and reconnects.
    std::lock_guard<std::mutex> lk(gBrokenMu);
    gBroken.insert(d);
}

void closeDisplay(Display* d) {
    bool broken = false;
    {
        std::lock_guard<std::mutex> lk(gBrokenMu);
        broken = gBroken.erase(d) > 0;
    }
    const int fd = ConnectionNumber(d);
    if (!broken) {
        // The server may be gone without this connection having noticed yet.
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        broken = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    if (broken) {
        // The Display structure is left behind on purpose: freeing it means
        // entering Xlib, which may block on a lock the broken IO left taken.
        ::close(fd);
        forgetErrors(d);
        return;
    }
    XCloseDisplay(d);
    forgetErrors(d);
}

XDisplayPtr openDisplay(const std::string& name) {
    installHandlers();
    Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (d) {
        // Owners that close their connection themselves leave a tally behind.
        forgetErrors(d);
        XSetIOErrorExitHandler(d, onXIOExit, nullptr);
        gServerLost = false;
    }
    return XDisplayPtr(d);
}

bool displayServerLost() {
    return gServerLost.load();
}

unsigned long xErrorCount(const Display* dpy) {
    return tallyOf(dpy).count;
}
int lastXErrorCode(const Display* dpy) {
    return tallyOf(dpy).lastCode;
}

bool syncAndCheck(Display* dpy, unsigned long countBefore) {
    XSync(dpy, False);
    return xErrorCount(dpy) == countBefore;
}

}  // namespace kvd::platform

#pragma once
// Shared X11 plumbing for the Linux platform layer: display connections that
// close themselves and an error handler that never ends the process.
#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace kvd::platform {

// Closes a connection; one whose server went away is only shut, never handed
// back to Xlib (XCloseDisplay on it can wait forever on Xlib's own lock).
void closeDisplay(Display* d);

struct XDisplayCloser {
    void operator()(Display* d) const {
        if (d) closeDisplay(d);
    }
};
using XDisplayPtr = std::unique_ptr<Display, XDisplayCloser>;

// Opens a connection to `name` (empty: $DISPLAY). Installs the process-wide
// non-fatal error handlers on first use. Returns null when unreachable.
XDisplayPtr openDisplay(const std::string& name = {});

// Number of X protocol errors the handler has seen on `dpy` so far, and the
// last one's code; lets callers notice that a request failed without the
// default handler's exit. Errors on other connections never count.
unsigned long xErrorCount(const Display* dpy);
int lastXErrorCode(const Display* dpy);

// Runs XSync and reports whether no protocol error arrived on `dpy` since the
// count was `countBefore` (take it with xErrorCount(dpy) before the requests).
bool syncAndCheck(Display* dpy, unsigned long countBefore);

}  // namespace kvd::platform

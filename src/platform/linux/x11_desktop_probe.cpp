/*
 * Reads the name of the current input desktop from the _KVD_INPUT_DESKTOP property on the root
 * window of an X display, over a connection that can reopen itself. Each probe first makes sure
 * the connection is up. It interns the atom again whenever the connection's generation changes,
 * since an atom from an earlier connection cannot be assumed valid on a new one. It then fetches
 * the property and maps the reply to an outcome with an errno-style code.
 */
#include <X11/Xatom.h>

#include <cerrno>

#include "platform/desktop_probe.h"
#include "platform/linux/x11_capture_conn.h"

namespace kvd::platform {

namespace {

// Longest desktop name read from the property; longer values are cut.
constexpr long kMaxNameLongs = 64;  // 256 bytes

class X11DesktopProbe final : public DesktopProbe {
  public:
    explicit X11DesktopProbe(std::string display) : conn_(std::move(display)) {}

    DesktopProbeResult probe() override {
        DesktopProbeResult r;
        // An unreachable display is reported as ECONNREFUSED without touching the atom or the
        // property.
        if (!conn_.ensure()) {
            r.outcome = DesktopProbeResult::Outcome::Failed;
            r.error = ECONNREFUSED;
            return r;
        }
        Display* d = conn_.get();
        if (gen_ != conn_.generation()) {
            atom_ = XInternAtom(d, "_KVD_INPUT_DESKTOP", False);
            gen_ = conn_.generation();
        }
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // X errors arrive asynchronously through the connection's error counter. A change between
        // before and after the request marks the read as failed even when the call itself returned
        // Success.
        const unsigned long before = xErrorCount(d);
        const int rc = XGetWindowProperty(d, DefaultRootWindow(d), atom_, 0, kMaxNameLongs, False,
                                          AnyPropertyType, &type, &format, &count, &after, &data);
        if (rc != Success || !conn_.usable() || xErrorCount(d) != before) {
            if (data) XFree(data);
            r.outcome = DesktopProbeResult::Outcome::Failed;
            // EIO when the connection survived the failed read, ENOTCONN when it was lost during
            // it.
            r.error = conn_.usable() ? EIO : ENOTCONN;
            return r;
        }
        r.outcome = DesktopProbeResult::Outcome::Ok;
        // A missing property is not an error: it reads as the desktop "Default".
        if (type == None || !data) {
            r.name = "Default";
        } else if (format == 8) {
            // count is the number of 8-bit items returned, so this copies exactly the bytes read,
            // at most 256.
            r.name.assign(reinterpret_cast<const char*>(data), count);
            // Stop at the first NUL: xprop may store a terminated string.
            if (auto z = r.name.find('\0'); z != std::string::npos) r.name.resize(z);
            // A value that is empty, or starts with a NUL, also falls back to "Default".
            if (r.name.empty()) r.name = "Default";
        } else {
            // A property of another shape is not a desktop name.
            r.outcome = DesktopProbeResult::Outcome::Failed;
            r.error = EINVAL;
        }
        if (data) XFree(data);
        return r;
    }

  private:
    x11::Connection conn_;
    Atom atom_ = None;
    uint64_t gen_ = 0;
};

}  // namespace

std::unique_ptr<DesktopProbe> createDesktopProbe(const std::string& display) {
    return std::make_unique<X11DesktopProbe>(display);
}

}  // namespace kvd::platform

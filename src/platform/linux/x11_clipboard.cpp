// The CLIPBOARD selection of the X display. The clipboard thread owns one
// connection and an unmapped window: it watches the selection's owner through
// XFixes and, while the engine owns the selection, serves TARGETS,
// UTF8_STRING, STRING and TEXT, in INCR chunks when the text does not fit one
// request. Reads use a short-lived connection of their own, so they work from
// any thread, the clipboard thread's change callback included.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "platform/clipboard.h"
#include "platform/linux/x11_util.h"

namespace kvd::platform {

namespace {

// Milliseconds on the steady clock, so deadlines and idle times do not move with wall-clock
// changes.
int64_t monoMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// kAnswerTimeoutMs bounds each wait for a selection owner's answer (a SelectionNotify or the next
// INCR chunk) and each writer's wait for the clipboard thread; kTransferIdleMs is how long an
// outgoing INCR transfer may go without a chunk request before it is dropped.
constexpr int kAnswerTimeoutMs = 2000;
constexpr int64_t kTransferIdleMs = 10000;

// Built once per connection, with one interning call per atom on that Display; property is the
// atom readers here name as the destination of a conversion.
struct Atoms {
    Atom clipboard, targets, utf8, string, text, incr, property;
    explicit Atoms(Display* d)
        : clipboard(XInternAtom(d, "CLIPBOARD", False)),
          targets(XInternAtom(d, "TARGETS", False)),
          utf8(XInternAtom(d, "UTF8_STRING", False)),
          string(XA_STRING),
          text(XInternAtom(d, "TEXT", False)),
          incr(XInternAtom(d, "INCR", False)),
          property(XInternAtom(d, "KVD_CLIPBOARD", False)) {}
};

// Maps each Latin-1 byte to its code point: ASCII stays one byte, and 0x80–0xFF become two, e.g.
// 0xE9 gives 0xC3 0xA9, so the output is at most twice the input.
std::string latin1ToUtf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (unsigned char c : in) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Characters outside Latin-1 become '?'.
std::string utf8ToLatin1(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        // Sequence length comes from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3 and
        // 11110xxx gives 4; a stray continuation byte or an invalid lead counts as one byte and
        // becomes '?'.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut short at the end of the input is clamped to the bytes that remain, so the
        // loop never reads past the end.
        if (i + len > in.size()) len = in.size() - i;
        if (len == 1 && c < 0x80) {
            out += static_cast<char>(c);
        } else if (len == 2) {
            // Two-byte sequences cover U+0080–U+07FF, and only those up to U+00FF fit Latin-1,
            // e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            const uint32_t cp =
                ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu);
            out += cp <= 0xFF ? static_cast<char>(cp) : '?';
        } else {
            // Three- and four-byte sequences lie above U+00FF, and lone non-ASCII bytes have no
            // mapping, so each gives a single '?'.
            out += '?';
        }
        i += len;
    }
    return out;
}

// Waits for the next event that `match` accepts; other events are dropped
// (only used on private connections).
template <typename Match>
bool waitEvent(Display* d, XEvent& ev, int64_t deadlineMs, Match match) {
    for (;;) {
        // XPending also reads whatever has arrived on the socket, so queued events are checked
        // before any sleep.
        while (XPending(d) > 0) {
            XNextEvent(d, &ev);
            if (match(ev)) return true;
        }
        const int64_t left = deadlineMs - monoMs();
        if (left <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        // Sleeps in slices of at most 100 ms and then rechecks the queue and the deadline; a poll
        // error or a signal only shortens the slice.
        poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
    }
}

// ok separates a failed read from an empty or missing property; bytes holds data only for 8-bit
// formats.
struct PropertyValue {
    Atom type = None;
    std::string bytes;
    bool ok = false;
};

PropertyValue takeProperty(Display* d, Window w, Atom prop) {
    PropertyValue v;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads the whole property (LONG_MAX / 4 units of 32 bits covers any size) and deletes it in
    // the same request; during INCR that deletion is what asks the owner for the next chunk.
    if (XGetWindowProperty(d, w, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
        return v;
    }
    v.ok = true;
    v.type = type;
    // Data in other formats, such as the 32-bit size in an INCR property, is dropped, and only its
    // type is kept.
    if (data && format == 8) v.bytes.assign(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    return v;
}

// One conversion of the selection on a private connection, INCR included.
std::optional<std::string> convertSelection(Display* d, const Atoms& a, Window w, Atom target,
                                            size_t maxBytes) {
    // The owner answers into a.property on w; w must already select PropertyChangeMask for the
    // INCR loop below to see new chunks.
    XConvertSelection(d, a.clipboard, target, a.property, w, CurrentTime);
    XFlush(d);
    XEvent ev;
    const bool answered = waitEvent(d, ev, monoMs() + kAnswerTimeoutMs, [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == w;
    });
    // A None property in the notification means the owner refused this target.
    if (!answered || ev.xselection.property == None) return std::nullopt;
    PropertyValue v = takeProperty(d, w, a.property);
    if (!v.ok) return std::nullopt;
    if (v.type != a.incr) {
        // An oversized single reply is rejected, not truncated.
        if (v.bytes.size() > maxBytes) return std::nullopt;
        return v.bytes;
    }
    // INCR: every deletion of the property asks the owner for the next
    // chunk; an empty chunk ends the transfer.
    std::string all;
    for (;;) {
        const bool got = waitEvent(d, ev, monoMs() + kAnswerTimeoutMs, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == w &&
                   e.xproperty.atom == a.property && e.xproperty.state == PropertyNewValue;
        });
        if (!got) return std::nullopt;
        PropertyValue chunk = takeProperty(d, w, a.property);
        if (!chunk.ok) return std::nullopt;
        // The zero-length chunk is the end marker, so the text is complete here.
        if (chunk.bytes.empty()) return all;
        // Checked per chunk, so an owner that keeps sending stops being read once the total would
        // pass maxBytes.
        if (all.size() + chunk.bytes.size() > maxBytes) return std::nullopt;
        all += chunk.bytes;
    }
}

// Uses a fresh connection and a throwaway 1×1 window, so it never touches the clipboard thread's
// connection; the window is destroyed and the request synced before returning.
std::optional<std::string> readSelection(const std::string& display, size_t maxBytes) {
    auto dpy = openDisplay(display);
    if (!dpy) return std::nullopt;
    Display* d = dpy.get();
    const Atoms a(d);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    std::optional<std::string> text;
    // With no owner there is nothing to convert, and the result is nullopt.
    if (XGetSelectionOwner(d, a.clipboard) != None) {
        // UTF8_STRING is tried first; STRING is tried only if that conversion is refused, times
        // out or exceeds maxBytes.
        text = convertSelection(d, a, w, a.utf8, maxBytes);
        if (!text) {
            // Latin-1 grows by at most a factor of two in UTF-8.
            auto latin = convertSelection(d, a, w, a.string, maxBytes);
            if (latin) {
                text = latin1ToUtf8(*latin);
                if (text->size() > maxBytes) text.reset();
            }
        }
    }
    XDestroyWindow(d, w);
    XSync(d, False);
    return text;
}

// Sets CLIPBOARD's owner to None from a connection of its own; error is ENXIO when no display
// opens, EIO when syncAndCheck reports an X error after the request, and 0 on success.
bool disownSelection(const std::string& display, int& error) {
    auto dpy = openDisplay(display);
    if (!dpy) {
        error = ENXIO;
        return false;
    }
    const unsigned long before = xErrorCount(dpy.get());
    XSetSelectionOwner(dpy.get(), XInternAtom(dpy.get(), "CLIPBOARD", False), None, CurrentTime);
    if (!syncAndCheck(dpy.get(), before)) {
        error = EIO;
        return false;
    }
    error = 0;
    return true;
}

// Callers and the clipboard thread share ownership state and queued commands under mu_, plus the
// atomics; only the clipboard thread issues requests on dpy_.
class X11Clipboard final : public ClipboardAccess {
  public:
    X11Clipboard(std::string display, XDisplayPtr dpy)
        : displayName_(std::move(display)), dpy_(std::move(dpy)) {}
    ~X11Clipboard() override { stop(); }

    // Returns false if a thread already runs, there is no connection, the wake pipe cannot be made
    // or the thread is not ready within about 500 ms (100 checks, 5 ms apart); in that last case
    // the thread is stopped and joined first.
    bool start(std::function<void()> onChange) override {
        std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
        if (thread_.joinable() || !dpy_) return false;
        // Non-blocking, so wakeThread never stalls on a full pipe and the drain loop in threadMain
        // ends once the pipe is empty.
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        onChange_ = std::move(onChange);
        running_ = true;
        ready_ = false;
        thread_ = std::thread([this] { threadMain(); });
        // Also ends early when threadMain clears running_ after failing to create its window.
        for (int i = 0; i < 100 && !ready_ && running_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!ready_) {
            running_ = false;
            wakeThread();
            thread_.join();
            closeWake();
            return false;
        }
        return true;
    }

    // Does nothing when no thread runs; lifecycleMu_ orders it against start. Commands still
    // queued after the join are answered false, so no writer is left waiting.
    void stop() override {
        std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
        if (!thread_.joinable()) return;
        running_ = false;
        wakeThread();
        thread_.join();
        closeWake();
        failPendingCommands();
    }

    // Atomic, so any thread can read it; 0 while no thread runs or before its window exists.
    uint64_t windowId() const override { return window_.load(); }

    // While the engine owns the selection, its own text is returned without a server round trip;
    // mu_ is released before the slow path.
    std::optional<std::string> readText(size_t maxBytes) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (owned_) {
                if (ownedText_.size() > maxBytes) return std::nullopt;
                return ownedText_;
            }
        }
        return readSelection(displayName_, maxBytes);
    }

    bool writeText(const std::string& utf8) override { return command(Command::Own, utf8); }

    // With the thread ready, disowning goes through it so owned_ is cleared together with
    // ownership; otherwise a private connection clears the owner directly.
    bool clear() override {
        if (ready_) return command(Command::Disown, {});
        int error = 0;
        return disownSelection(displayName_, error);
    }

  private:
    enum class Command { Own, Disown };
    // One queued writer request; the clipboard thread fulfils done with whether the server then
    // shows the expected owner.
    struct Pending {
        Command kind;
        std::string text;
        std::promise<bool> done;
    };
    // An outgoing INCR transfer: the next chunk starts at offset in data, and lastMs is when a
    // chunk was last written, for expiry.
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::shared_ptr<const std::string> data;
        size_t offset = 0;
        int64_t lastMs = 0;
    };

    // Queues the command, wakes the thread and waits up to kAnswerTimeoutMs; on timeout it returns
    // false even though the thread may still carry the command out later.
    bool command(Command kind, std::string text) {
        std::future<bool> result;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!ready_ || !running_) return false;
            commands_.push_back({kind, std::move(text), {}});
            result = commands_.back().done.get_future();
        }
        wakeThread();
        if (result.wait_for(std::chrono::milliseconds(kAnswerTimeoutMs)) !=
            std::future_status::ready)
            return false;
        return result.get();
    }

    void failPendingCommands() {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& c : commands_) c.done.set_value(false);
        commands_.clear();
    }

    // One byte on the pipe makes the thread's poll return at once instead of after 200 ms; the
    // write result is ignored because a full pipe already means a wakeup is pending.
    void wakeThread() {
        if (wake_[1] >= 0) {
            const char b = 1;
            [[maybe_unused]] auto n = write(wake_[1], &b, 1);
        }
    }
    void closeWake() {
        for (int& fd : wake_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }

    // Creates an input-only 1×1 window that serves as selection owner and event target, then loops
    // over commands, events and transfer expiry until running_ is cleared; atoms_ points to the
    // local a and is valid only while this runs.
    void threadMain() {
        Display* d = dpy_.get();
        const Atoms a(d);
        atoms_ = &a;
        const unsigned long before = xErrorCount(d);
        const Window w = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent,
                                       InputOnly, CopyFromParent, 0, nullptr);
        // On failure ready_ stays false and running_ is cleared, which ends start's wait with a
        // failure.
        if (!syncAndCheck(d, before) || w == None) {
            logger().error("[clipboard] CreateWindowExW failed gle={}", lastXErrorCode(d));
            running_ = false;
            return;
        }
        window_ = w;
        // XMaxRequestSize counts 4-byte units; the limit is that times 4 minus 1024 bytes, with a
        // floor of 4096, e.g. 65535 units give 262140 − 1024 = 261116 bytes per property change.
        chunkLimit_ = static_cast<size_t>(std::max<long>(XMaxRequestSize(d) * 4 - 1024, 4096));
        int fixesEvent = 0, fixesError = 0;
        if (XFixesQueryExtension(d, &fixesEvent, &fixesError)) {
            XFixesSelectSelectionInput(d, w, a.clipboard,
                                       XFixesSetSelectionOwnerNotifyMask |
                                           XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
        } else {
            // Without XFixes no owner changes are selected, and -1 keeps handleEvent from matching
            // any event type against them; serving the selection still works.
            fixesEvent = -1;
            logger().warn("[clipboard] AddClipboardFormatListener failed gle={}", ENOSYS);
        }
        XFlush(d);
        // Set only after the window and its event selection are flushed, so commands accepted from
        // here on are handled by this loop.
        ready_ = true;

        while (running_) {
            // Commands run before the queue is drained, so events read during their round trips
            // are handled in the same pass.
            runCommands(d, w);
            while (XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                handleEvent(d, ev, fixesEvent);
            }
            expireTransfers(d);
            XFlush(d);
            pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // Waits for X traffic or a wakeup from another thread; the 200 ms timeout also paces
            // expireTransfers.
            poll(p, 2, 200);
            if (p[1].revents & POLLIN) {
                char buf[64];
                // Reads every pending wake byte, so several wakeups cost one pass.
                while (read(wake_[0], buf, sizeof buf) > 0) {
                }
            }
        }
        {
            // Cleared under the lock so readText falls back to the server and command refuses new
            // work once ready_ is false.
            std::lock_guard<std::mutex> lock(mu_);
            owned_ = false;
            ownedText_.clear();
            ready_ = false;
        }
        // Stops property events from requestors of unfinished transfers; destroying the window
        // afterwards also gives up the selection if it is still owned.
        for (auto& [key, t] : transfers_) XSelectInput(d, t.requestor, NoEventMask);
        transfers_.clear();
        XDestroyWindow(d, w);
        XSync(d, False);
        window_ = 0;
        atoms_ = nullptr;
    }

    // Swaps the queue out under mu_ so writers are not blocked while X requests run; each
    // command's promise is set once.
    void runCommands(Display* d, Window w) {
        std::deque<Pending> batch;
        {
            std::lock_guard<std::mutex> lock(mu_);
            batch.swap(commands_);
        }
        for (auto& c : batch) {
            bool ok = false;
            if (c.kind == Command::Own) {
                {
                    // Set before taking ownership: a request can arrive as
                    // soon as the server knows the new owner.
                    std::lock_guard<std::mutex> lock(mu_);
                    ownedText_ = std::move(c.text);
                    owned_ = true;
                }
                XSetSelectionOwner(d, atoms_->clipboard, w, CurrentTime);
                // XGetSelectionOwner is a round trip, so the result shows whether the server
                // accepted the change.
                ok = XGetSelectionOwner(d, atoms_->clipboard) == w;
                // Ownership was refused, so the text stored ahead of time is withdrawn.
                if (!ok) {
                    std::lock_guard<std::mutex> lock(mu_);
                    owned_ = false;
                    ownedText_.clear();
                }
            } else {
                // Sets the owner to None even when another client holds the selection; local state
                // is cleared before the check.
                XSetSelectionOwner(d, atoms_->clipboard, None, CurrentTime);
                std::lock_guard<std::mutex> lock(mu_);
                owned_ = false;
                ownedText_.clear();
                ok = XGetSelectionOwner(d, atoms_->clipboard) == None;
            }
            c.done.set_value(ok);
        }
    }

    void handleEvent(Display* d, XEvent& ev, int fixesEvent) {
        // onChange_ runs on this thread, so a slow callback delays serving requests.
        if (fixesEvent >= 0 && ev.type == fixesEvent + XFixesSelectionNotify) {
            // Exceptions must not end the thread; the callback is the
            // listener's, which catches its own.
            if (onChange_) onChange_();
            return;
        }
        switch (ev.type) {
            case SelectionRequest:
                serve(d, ev.xselectionrequest);
                break;
            case SelectionClear:
                // Another client took the selection, so readText now asks the server.
                if (ev.xselectionclear.selection == atoms_->clipboard) {
                    std::lock_guard<std::mutex> lock(mu_);
                    owned_ = false;
                    ownedText_.clear();
                }
                break;
            case PropertyNotify:
                // A deletion on a requestor's window means it has read the last chunk;
                // continueTransfer ignores pairs with no transfer, and the new-value events caused
                // by our own writes are not acted on.
                if (ev.xproperty.state == PropertyDelete) continueTransfer(d, ev.xproperty);
                break;
            default:
                break;
        }
    }

    // Every request gets a SelectionNotify; its property stays None, a refusal, when the engine
    // does not own CLIPBOARD or the target is not TARGETS, UTF8_STRING, TEXT or STRING.
    void serve(Display* d, const XSelectionRequestEvent& rq) {
        const Atoms& a = *atoms_;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = d;
        reply.xselection.requestor = rq.requestor;
        reply.xselection.selection = rq.selection;
        reply.xselection.target = rq.target;
        reply.xselection.property = None;
        reply.xselection.time = rq.time;
        // Obsolete clients name no property: the target doubles as one.
        const Atom prop = rq.property == None ? rq.target : rq.property;
        std::shared_ptr<const std::string> text;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (owned_ && rq.selection == a.clipboard)
                text = std::make_shared<const std::string>(ownedText_);
        }
        if (text) {
            if (rq.target == a.targets) {
                // The advertised targets match the branches below; Xlib takes format-32 property
                // data as an array of longs, which Atom elements are.
                const Atom list[] = {a.targets, a.utf8, a.string, a.text};
                XChangeProperty(d, rq.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list), 4);
                reply.xselection.property = prop;
            } else if (rq.target == a.utf8 || rq.target == a.text) {
                // TEXT is answered with UTF-8 data, typed UTF8_STRING.
                sendData(d, rq.requestor, prop, a.utf8, std::move(text));
                reply.xselection.property = prop;
            } else if (rq.target == a.string) {
                // STRING gets a Latin-1 copy, with '?' for characters outside it.
                sendData(d, rq.requestor, prop, a.string,
                         std::make_shared<const std::string>(utf8ToLatin1(*text)));
                reply.xselection.property = prop;
            }
        }
        // With NoEventMask the event goes to the client that created the requestor window; for
        // INCR it follows the INCR property, so the requestor finds that on arrival.
        XSendEvent(d, rq.requestor, False, NoEventMask, &reply);
        XFlush(d);
    }

    // Text that fits one request replaces the property at once; otherwise the requestor's window
    // is watched and a Transfer is stored under (requestor, property), replacing any earlier one
    // with that key.
    void sendData(Display* d, Window requestor, Atom prop, Atom type,
                  std::shared_ptr<const std::string> data) {
        if (data->size() <= chunkLimit_) {
            XChangeProperty(d, requestor, prop, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data->data()),
                            static_cast<int>(data->size()));
            return;
        }
        // Too large for one request: announce INCR and hand out a chunk
        // every time the requestor deletes the property.
        XSelectInput(d, requestor, PropertyChangeMask);
        // The INCR property holds the total byte count as one 32-bit item, e.g. 600000 for a
        // 600000-byte text.
        const long size = static_cast<long>(data->size());
        XChangeProperty(d, requestor, prop, atoms_->incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_[{requestor, prop}] =
            Transfer{requestor, prop, type, std::move(data), 0, monoMs()};
    }

    // Writes up to chunkLimit_ bytes per deletion, e.g. 600000 bytes at 261116 go as 261116,
    // 261116 and 77768; the next deletion gets a zero-length property, which ends the transfer and
    // removes it.
    void continueTransfer(Display* d, const XPropertyEvent& pe) {
        auto it = transfers_.find({pe.window, pe.atom});
        if (it == transfers_.end()) return;
        Transfer& t = it->second;
        // offset never passes the size, so the subtraction cannot wrap and reaches 0 once all data
        // is sent.
        const size_t n = std::min(chunkLimit_, t.data->size() - t.offset);
        XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.data->data() + t.offset),
                        static_cast<int>(n));
        t.offset += n;
        t.lastMs = monoMs();
        if (n == 0) {
            XSelectInput(d, t.requestor, NoEventMask);
            transfers_.erase(it);
        }
    }

    // A requestor that stops reading (or went away) must not pin its data.
    void expireTransfers(Display* d) {
        const int64_t now = monoMs();
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            if (now - it->second.lastMs > kTransferIdleMs) {
                XSelectInput(d, it->second.requestor, NoEventMask);
                it = transfers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    const std::string displayName_;
    XDisplayPtr dpy_;
    std::mutex lifecycleMu_;
    std::thread thread_;
    // Wake pipe: [0] is read by the thread and [1] written by wakeThread; -1 when closed.
    int wake_[2] = {-1, -1};
    // running_ is cleared to stop the loop, and by the thread itself when setup fails; ready_ is
    // true from window creation until the loop ends.
    std::atomic<bool> running_{false};
    std::atomic<bool> ready_{false};
    std::atomic<uint64_t> window_{0};
    // Set in start before the thread exists and called only on the thread.
    std::function<void()> onChange_;

    std::mutex mu_;  // guards owned_, ownedText_, commands_
    bool owned_ = false;
    std::string ownedText_;
    std::deque<Pending> commands_;

    // Clipboard thread only.
    const Atoms* atoms_ = nullptr;
    // Replaced in threadMain from the server's request-size limit.
    size_t chunkLimit_ = 65536;
    // Keyed by requestor window and property, so one client can run several transfers to different
    // properties.
    std::map<std::pair<Window, Atom>, Transfer> transfers_;
};

}  // namespace

// The connection opened here becomes the clipboard thread's; nullptr when no display can be
// opened.
std::unique_ptr<ClipboardAccess> createClipboardAccess(const std::string& display) {
    auto dpy = openDisplay(display);
    if (!dpy) return nullptr;
    return std::make_unique<X11Clipboard>(display, std::move(dpy));
}

// Works without a clipboard object, on a connection of its own.
bool clearDesktopClipboard(int& error) {
    return disownSelection({}, error);
}

}  // namespace kvd::platform

#include "bench/XDriver.h"
#include "bench/Measure.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <dlfcn.h>
#include <poll.h>
#include <stdexcept>

namespace bench {

namespace {

// libXtst is there (xdotool needs it) but its headers are not: take the two
// calls from the library itself.
using FakeButton = int (*)(Display*, unsigned, int, unsigned long);
using FakeKey = int (*)(Display*, unsigned, int, unsigned long);
using FakeMotion = int (*)(Display*, int, int, int, unsigned long);
struct XTest {
    FakeButton button = nullptr;
    FakeKey key = nullptr;
    FakeMotion motion = nullptr;
    XTest()
    {
        void* lib = dlopen("libXtst.so.6", RTLD_NOW);
        if (!lib)
            throw std::runtime_error("libXtst.so.6 is not installed");
        button = reinterpret_cast<FakeButton>(dlsym(lib, "XTestFakeButtonEvent"));
        key = reinterpret_cast<FakeKey>(dlsym(lib, "XTestFakeKeyEvent"));
        motion = reinterpret_cast<FakeMotion>(dlsym(lib, "XTestFakeMotionEvent"));
        if (!button || !key || !motion)
            throw std::runtime_error("libXtst.so.6 lacks the XTest calls");
    }
};

// Loads the library on the first call and keeps it for the life of the process; a failed load
// throws and is tried again on the next call.
const XTest& xtest()
{
    static const XTest t;
    return t;
}

// Windows come and go under the benchmark's feet: a request on a window
// that is gone is an answer (false), not a reason to exit.
int ignoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

Display* openDisplay(const std::string& name)
{
    // Runs once, before the first connection is opened: XInitThreads has to precede other Xlib use
    // when several threads call it. The error handler is process-wide, so it covers each
    // connection opened here.
    static const bool threads = XInitThreads() && XSetErrorHandler(ignoreErrors) != ignoreErrors;
    (void)threads;
    Display* d = XOpenDisplay(name.c_str());
    if (!d)
        throw std::runtime_error("cannot open display " + name);
    return d;
}

} // namespace

XDriver::XDriver(const std::string& display) : m_display(openDisplay(display))
{
    // Makes a missing libXtst show up here rather than at the first click.
    xtest();
}

XDriver::~XDriver()
{
    XCloseDisplay(m_display);
}

XWindow XDriver::focusedTopLevel()
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(m_display, &focus, &revert);
    const Window root = DefaultRootWindow(m_display);
    // None and PointerRoot are special values, not windows, and cannot be walked up from.
    if (focus == None || focus == PointerRoot || focus == root)
        return 0;
    // Walk up to the child of the root.
    for (Window w = focus;;) {
        Window r = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(m_display, w, &r, &parent, &children, &n))
            return 0;
        if (children)
            XFree(children);
        if (parent == root || parent == 0)
            return w;
        w = parent;
    }
}

long XDriver::windowPid(XWindow w)
{
    const Atom pidAtom = XInternAtom(m_display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    // Xlib hands out format-32 data as an array of C longs, even where a long has 64 bits, hence
    // the cast below. A window without the property gives -1.
    if (XGetWindowProperty(m_display, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            == Success
        && data && count == 1 && format == 32)
        pid = long(*reinterpret_cast<unsigned long*>(data));
    if (data)
        XFree(data);
    return pid;
}

// Looks at direct children of the root only and returns the first match, or 0. Both sides must
// exceed 50 pixels, so a 50x50 helper window is passed over; `except` lets a caller look for a
// second window of the same process.
XWindow XDriver::viewableTopLevel(long pid, XWindow except)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    XWindow found = 0;
    if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &n))
        return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a {};
        if (children[i] != except && XGetWindowAttributes(m_display, children[i], &a) && a.map_state == IsViewable
            && a.width > 50 && a.height > 50 && windowPid(children[i]) == pid)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

// The server refuses focus for a window that is not viewable, and ignoreErrors swallows that
// error; focusedTopLevel shows whether the focus really moved.
void XDriver::focus(XWindow w)
{
    XSetInputFocus(m_display, w, RevertToParent, CurrentTime);
    XSync(m_display, False);
}

void XDriver::movePointer(int x, int y)
{
    xtest().motion(m_display, -1, x, y, CurrentTime);
    XSync(m_display, False);
}

bool XDriver::viewable(XWindow w)
{
    XWindowAttributes a {};
    return XGetWindowAttributes(m_display, w, &a) && a.map_state == IsViewable;
}

bool XDriver::origin(XWindow w, int& x, int& y)
{
    Window child = 0;
    return XTranslateCoordinates(m_display, w, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
}

bool XDriver::lightPixel(int x, int y)
{
    XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return false;
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Each channel must exceed 192, so 0xF0F0F0 is light and 0xC0C0C0 is not. The shifts expect
    // red in bits 16 to 23.
    return ((p >> 16) & 0xFF) > 0xC0 && ((p >> 8) & 0xFF) > 0xC0 && (p & 0xFF) > 0xC0;
}

// Takes root coordinates, such as origin supplies. The time returned is that of the release, taken
// before the last XSync so that its round trip is not included.
double XDriver::click(int x, int y)
{
    xtest().motion(m_display, -1, x, y, CurrentTime);
    XSync(m_display, False);
    xtest().button(m_display, 1, True, CurrentTime);
    XSync(m_display, False);
    sleepFor(0.01);
    xtest().button(m_display, 1, False, CurrentTime);
    XFlush(m_display);
    const double t = now();
    XSync(m_display, False);
    return t;
}

void XDriver::key(unsigned keysym)
{
    const KeyCode code = XKeysymToKeycode(m_display, keysym);
    if (code == 0)
        throw std::runtime_error("no key for a character to type");
    // Level 0 is the key without Shift: for 'A' it holds 'a', which differs, so Shift is pressed;
    // for 'a' it matches.
    const bool shift = XkbKeycodeToKeysym(m_display, code, 0, 0) != keysym;
    const KeyCode shiftCode = XKeysymToKeycode(m_display, XK_Shift_L);
    if (shift)
        xtest().key(m_display, shiftCode, True, CurrentTime);
    xtest().key(m_display, code, True, CurrentTime);
    xtest().key(m_display, code, False, CurrentTime);
    if (shift)
        xtest().key(m_display, shiftCode, False, CurrentTime);
    XSync(m_display, False);
}

// A character outside the accepted set throws after the ones before it have been typed, and Return
// is then not sent.
void XDriver::typeLine(const std::string& text)
{
    for (char c : text) {
        unsigned sym = 0;
        switch (c) {
        case '/': sym = XK_slash; break;
        case '.': sym = XK_period; break;
        case '-': sym = XK_minus; break;
        case '_': sym = XK_underscore; break;
        default:
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                sym = unsigned(c);   // Latin-1 keysyms are the characters themselves
            else
                throw std::runtime_error(std::string("cannot type '") + c + "'");
        }
        key(sym);
    }
    pressReturn();
}

void XDriver::pressReturn()
{
    key(XK_Return);
}

// --- Pinger ----------------------------------------------------------------------

Pinger::Pinger(const std::string& display, XWindow window, int intervalMs)
    : m_display(openDisplay(display)), m_window(window), m_intervalMs(intervalMs)
{
    // Qt answers to the root with StructureNotify | SubstructureRedirect.
    XSelectInput(m_display, DefaultRootWindow(m_display), StructureNotifyMask | SubstructureNotifyMask);
    // The event selection must be in force before the thread sends its first ping, or an early
    // answer would be missed.
    XSync(m_display, False);
    m_thread = std::thread([this] { run(); });
}

Pinger::~Pinger()
{
    // The thread uses the connection until it is joined, so closing comes last; the loop sees the
    // flag after at most a short poll.
    m_stop = true;
    m_thread.join();
    XCloseDisplay(m_display);
}

void Pinger::run()
{
    const Atom protocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(m_display, "_NET_WM_PING", False);
    const int fd = ConnectionNumber(m_display);
    double next = now();
    while (!m_stop) {
        if (now() >= next) {
            XEvent e {};
            e.xclient.type = ClientMessage;
            e.xclient.window = m_window;
            e.xclient.message_type = protocols;
            e.xclient.format = 32;
            e.xclient.data.l[0] = long(ping);
            {
                std::lock_guard lock(m_mutex);
                // The index goes out in the message and comes back in the answer: the first ping
                // carries 0, the second 1. An answer time of 0 means still waiting.
                e.xclient.data.l[1] = long(m_sent.size());
                m_sent.push_back(now());
                m_answered.push_back(0);
            }
            e.xclient.data.l[2] = long(m_window);
            XSendEvent(m_display, m_window, False, NoEventMask, &e);
            XFlush(m_display);
            // Advancing from the planned time, not from now, keeps the average rate after a delay.
            next += m_intervalMs / 1000.0;
        }
        pollfd p {fd, POLLIN, 0};
        // The result is not needed: XPending also finds events Xlib has already queued, which the
        // descriptor would not show.
        poll(&p, 1, 1);
        while (XPending(m_display)) {
            XEvent e;
            XNextEvent(m_display, &e);
            if (e.type == ClientMessage && e.xclient.message_type == protocols && Atom(e.xclient.data.l[0]) == ping) {
                const double t = now();
                std::lock_guard lock(m_mutex);
                const auto seq = size_t(e.xclient.data.l[1]);
                // Ignores unknown sequence numbers and keeps the first answer if one is repeated.
                if (seq < m_answered.size() && m_answered[seq] == 0)
                    m_answered[seq] = t;
            }
        }
    }
}

// In seconds, over pings sent from t0 to t1. An unanswered one counts up to now: sent at 1.0 and
// asked about at 1.5, it gives 0.5. With no ping in the span the result is 0, which says nothing
// about the window.
double Pinger::longestWait(double t0, double t1)
{
    const double t = now();
    std::lock_guard lock(m_mutex);
    double longest = 0;
    for (size_t i = 0; i < m_sent.size(); ++i)
        if (m_sent[i] >= t0 && m_sent[i] <= t1)
            longest = std::max(longest, (m_answered[i] > 0 ? m_answered[i] : t) - m_sent[i]);
    return longest;
}

// Counts over the whole life of the Pinger; zero means that longestWait rests on unanswered pings
// alone.
int Pinger::answered()
{
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (double a : m_answered)
        n += a > 0;
    return n;
}

}

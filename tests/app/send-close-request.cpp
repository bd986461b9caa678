// Asks an X11 window to close, the way a window manager does when the user
// clicks the window's close button: a WM_DELETE_WINDOW client message.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {
// Sends one client message to the window whose id is the only argument, exiting with 2 for a bad
// argument and 1 when the display or the send fails.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WINDOW-ID\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const auto window = static_cast<Window>(std::strtoul(argv[1], &end, 0));
    // Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "0x2a" gives 42, while "42x"
    // stops at the x and is refused.
    if (end == argv[1] || *end != '\0' || window == 0) {
        std::fprintf(stderr, "%s: not a window id: %s\n", argv[0], argv[1]);
        return 2;
    }
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
        return 1;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] =
        static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window.
    if (XSendEvent(display.get(), window, False, NoEventMask, &event) == 0) {
        std::fprintf(stderr, "%s: the close request was not sent\n", argv[0]);
        return 1;
    }
    // The request may still sit in Xlib's output buffer; this waits until the server has processed
    // it.
    XSync(display.get(), False);
    return 0;
}

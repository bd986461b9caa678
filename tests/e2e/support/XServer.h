#pragma once

// The X server as the tests see it. Include last: Xlib defines macros (None,
// Status...) that clash with names in other headers.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora::e2e {

// The top-level windows of the programs a test starts, found by pid.
class XServer {
  public:
    XServer() : display_(XOpenDisplay(nullptr)) {}
    ~XServer() {
        if (display_) XCloseDisplay(display_);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    explicit operator bool() const { return display_ != nullptr; }

    // The viewable top-level windows of process `pid` now.
    std::vector<Window> viewableWindowsOf(GPid pid) {
        const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::vector<Window> found;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
            return found;
        for (unsigned i = 0; i < count; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* value = nullptr;
            if (XGetWindowProperty(display_, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type,
                                   &format, &items, &after, &value) == Success &&
                value && items == 1 &&
                static_cast<GPid>(*reinterpret_cast<unsigned long*>(value)) == pid) {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(display_, children[i], &attributes) &&
                    attributes.map_state == IsViewable) {
                    found.push_back(children[i]);
                }
            }
            if (value) XFree(value);
        }
        if (children) XFree(children);
        return found;
    }

    // A viewable top-level window of process `pid`, if there is one now.
    std::optional<Window> viewableWindowOf(GPid pid) {
        const auto windows = viewableWindowsOf(pid);
        if (windows.empty()) return std::nullopt;
        return windows.front();
    }

    // What a user's drag of the window's edge does where no window manager runs.
    void resize(Window window, int width, int height) {
        XResizeWindow(display_, window, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
        XFlush(display_);
    }

    std::string titleOf(Window window) {
        char* name = nullptr;
        std::string title;
        if (XFetchName(display_, window, &name) && name) title = name;
        if (name) XFree(name);
        return title;
    }

    // WM_CLASS's class: what desktops match a window to its desktop entry by.
    std::string classOf(Window window) {
        XClassHint hint{};
        std::string name;
        if (XGetClassHint(display_, window, &hint)) {
            if (hint.res_class) name = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        return name;
    }

    // The pixels of _NET_WM_ICON (width, height, then ARGB values, for each
    // size): what taskbars and window switchers show.
    std::size_t iconValuesOf(Window window) {
        const Atom iconAtom = XInternAtom(display_, "_NET_WM_ICON", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        std::size_t count = 0;
        if (XGetWindowProperty(display_, window, iconAtom, 0, 1 << 20, False, XA_CARDINAL, &type,
                               &format, &items, &after, &value) == Success &&
            value) {
            count = items;
        }
        if (value) XFree(value);
        return count;
    }

    // One pixel of a window's contents, as 0xRRGGBB.
    unsigned long pixelAt(Window window, int x, int y) {
        XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return ~0ul;
        const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return pixel;
    }

    std::pair<int, int> sizeOf(Window window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        return {attributes.width, attributes.height};
    }

    // What a window manager sends when the user clicks the close button.
    void askToClose(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

  private:
    Display* display_;
};

}  // namespace quillora::e2e

#include "WindowPlacement.h"

#include "GLibPtr.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace quillora::app {
namespace {

#ifdef GDK_WINDOWING_X11
void centreX11Surface(GdkSurface* surface, int width, int height) {
    GdkDisplay* display = gdk_surface_get_display(surface);
    GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // GDK speaks application pixels; the X server speaks device pixels.
    const int scale = gdk_surface_get_scale_factor(surface);
    const int freeX = (area.width - width) * scale;
    const int freeY = (area.height - height) * scale;
    // A third of the free height above and two thirds below sits the window a
    // little above the centre, where a centred window usually goes on a desktop.
    const int x = area.x * scale + (freeX > 0 ? freeX / 2 : 0);
    const int y = area.y * scale + (freeY > 0 ? freeY / 3 : 0);
    XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface), x, y);
}

// The surface learns its size from the server after it is mapped; its first
// layout is the first moment the window's real size is known.
void onFirstLayout(GdkSurface* surface, int width, int height, gpointer) {
    g_signal_handlers_disconnect_by_func(surface, reinterpret_cast<gpointer>(&onFirstLayout),
                                         nullptr);
    centreX11Surface(surface, width, height);
}
#endif

void onFirstMap(GtkWidget* widget, gpointer) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&onFirstMap), nullptr);
#ifdef GDK_WINDOWING_X11
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    if (surface && GDK_IS_X11_SURFACE(surface)) {
        connect(surface, "layout", onFirstLayout).release();
    }
#else
    (void)widget;
#endif
}

}  // namespace

void centreWhenFirstShown(GtkWindow* window) {
    connect(window, "map", onFirstMap, G_CONNECT_AFTER).release();
}

}  // namespace quillora::app

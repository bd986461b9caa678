/*
 * Lets a test wait while GTK keeps working. Everything that waits rests on spinUntil(), which
 * turns the default main context between checks; the other helpers use it to pause, to see a child
 * process end and to see a window appear. This process also has to answer X requests and drags
 * meanwhile, so a blocking wait in its place could deadlock. Window moves go out through xdotool,
 * by X id.
 */
#include "GtkTestSupport.h"

// gtest before Xlib, whose None macro breaks it.
// clang-format off
#include <gtest/gtest.h>
#include <gdk/x11/gdkx.h>
// clang-format on

#include <thread>

#include "support/Patience.h"

namespace quillora::gtk::test {

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the deadline, so it runs at least once; the sleep spares the
    // processor when no event is pending.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // The spare second keeps the limit from ending the wait before the condition does.
    spinUntil([&] { return std::chrono::steady_clock::now() > deadline; }, duration + 1s);
}

int runWhileSpinning(const std::vector<std::string>& argv) {
    std::vector<const gchar*> args;
    for (const auto& arg : argv) args.push_back(arg.c_str());
    args.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) process =
        g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_NONE, &error);
    if (!process) {
        ADD_FAILURE() << "cannot start " << argv.front() << ": " << error->message;
        return -1;
    }
    bool finished = false;
    g_subprocess_wait_async(
        process, nullptr,
        [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; },
        &finished);
    if (!spinUntil([&] { return finished; }, ::quillora::test::kPatience)) {
        // The callback writes to a local, so the loop turns again to let it run before this
        // function returns.
        g_subprocess_force_exit(process);
        spinUntil([&] { return finished; }, 5s);
        ADD_FAILURE() << argv.front() << " did not finish";
        return -1;
    }
    // -1 also stands for a program ended by a signal.
    return g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
}

std::string xdotool() {
    g_autofree gchar* path = g_find_program_in_path("xdotool");
    if (!path) {
        ADD_FAILURE() << "xdotool is not installed (scripts/setup installs it)";
        return "xdotool";
    }
    return path;
}

GtkWindow* showWindow(GtkWidget* child, int width, int height, const char* title) {
    auto* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(window, title);
    // No frame: the window's origin is its content's origin.
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_default_size(window, width, height);
    gtk_window_set_child(window, child);
    gtk_window_present(window);
    // A window can be mapped before it has its size; tests that use coordinates need both.
    EXPECT_TRUE(spinUntil([&] {
        return gtk_widget_get_mapped(GTK_WIDGET(window)) &&
               gtk_widget_get_width(GTK_WIDGET(window)) == width;
    })) << title
        << " was not shown";
    return window;
}

unsigned long xidOf(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    return GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
}

void moveWindow(GtkWindow* window, int x, int y) {
    const unsigned long xid = xidOf(window);
    ASSERT_NE(xid, 0UL) << "these tests need the X11 back end";
    EXPECT_EQ(runWhileSpinning({xdotool(), "windowmove", std::to_string(xid), std::to_string(x),
                                std::to_string(y)}),
              0);
    spinFor(50ms);
}

}  // namespace quillora::gtk::test

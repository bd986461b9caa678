#pragma once

#include <gtk/gtk.h>

#include <string_view>

#include "GLibPtr.h"

namespace quillora::app {

// The one window's fixed content. The note is 95 characters (99 bytes of UTF-8):
// two sentences, an empty line between them, U+2192 arrows.
inline constexpr std::string_view windowTitle = "Quillora for Final Cut Pro";
inline constexpr std::string_view installedNote =
    "The Quillora panel is installed.\n\n"
    "Open Final Cut Pro and choose Window \u2192 Extensions \u2192 Quillora.";
inline constexpr int contentWidth = 460;
inline constexpr int contentHeight = 200;
inline constexpr int noteMaxWidth = 380;

// The application's delegate. A GtkApplication stands for the platform's
// application object: its first "activate" is the did-finish-launching moment,
// and "window-removed" leaving no window is the last-window-closed moment.
class AppDelegate {
  public:
    AppDelegate() = default;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Makes this object the application's delegate. The application does not
    // own it: the caller keeps it alive for as long as the application runs.
    void attach(GtkApplication* application);

    // Builds and shows the window on the first activation; later activations
    // (a second launch is forwarded to the running instance) only raise it.
    void applicationDidFinishLaunching(GtkApplication* application);
    bool applicationShouldTerminateAfterLastWindowClosed(GtkApplication* application) const;

    // None until the first activation; the same window for the rest of the launch.
    GtkWindow* window() const { return window_.get(); }

  private:
    void lastWindowMayHaveClosed(GtkApplication* application);

    GObjectPtr<GtkWindow> window_;
    SignalConnection activated_;
    SignalConnection windowRemoved_;
};

}  // namespace quillora::app

#pragma once

#include <gtk/gtk.h>

#include <string>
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
// On this desktop nothing else hosts the panel: one button opens it.
inline constexpr std::string_view openPanelTitle = "Open Quillora";
inline constexpr std::string_view panelDesktopId = QUILLORA_PANEL_APP_ID ".desktop";

// The application's delegate. A GtkApplication stands for the platform's
// application object: its first "activate" is the did-finish-launching moment,
// and "window-removed" leaving no window is the last-window-closed moment.
class AppDelegate {
  public:
    // `panel`: the desktop id the button opens.
    explicit AppDelegate(std::string panel = std::string(panelDesktopId))
        : panelDesktopId_(std::move(panel)) {}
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

    // Opens the panel by its desktop id, as a launcher does, so that a running
    // panel is brought to the front rather than started twice. A failure is
    // said under the button.
    void openPanel();

  private:
    void lastWindowMayHaveClosed(GtkApplication* application);

    const std::string panelDesktopId_;
    GObjectPtr<GtkWindow> window_;
    GtkWidget* openStatus_ = nullptr;  // owned by the window
    SignalConnection openClicked_;
    SignalConnection activated_;
    SignalConnection windowRemoved_;
};

}  // namespace quillora::app

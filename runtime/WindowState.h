#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "GLibPtr.h"

// The panel window's size and maximised state, kept from one start to the next
// in a small key file. The position is not kept: Wayland lets no client place
// itself, and on X11 the window manager places a new window better than an old
// position would on another monitor layout.
namespace quillora::runtime {

struct WindowGeometry {
    int width = 0;
    int height = 0;
    bool maximized = false;
    bool operator==(const WindowGeometry&) const = default;
};

// Sizes outside these are not taken from the file: a window nobody can see or
// reach is worse than the default.
inline constexpr int kMinimumRememberedSize = 200;
inline constexpr int kMaximumRememberedSize = 16384;

// $XDG_STATE_HOME/quillora/window.ini.
std::filesystem::path windowStateFile();

// What `file` says, field by field; `defaults` for what it lacks or holds
// wrongly, and for a file that is missing or unreadable.
WindowGeometry loadWindowGeometry(const std::filesystem::path& file,
                                  const WindowGeometry& defaults);
// Replaces `file` atomically, creating its folder; false when it could not.
bool saveWindowGeometry(const std::filesystem::path& file, const WindowGeometry& geometry);

// Restores a window's geometry before it is first shown, then writes it back
// when it changes (a moment after the last change, so a drag that resizes
// writes once) and when the window is closed. Failures to write are silent:
// the panel works the same without the file. Main thread only.
class WindowStateKeeper {
  public:
    WindowStateKeeper(GtkWindow* window, std::filesystem::path file,
                      const WindowGeometry& defaults);
    ~WindowStateKeeper();
    WindowStateKeeper(const WindowStateKeeper&) = delete;
    WindowStateKeeper& operator=(const WindowStateKeeper&) = delete;

    // Writes what the window shows now, if it changed since the last write.
    void save();

  private:
    static void onChanged(GObject* window, GParamSpec* property, WindowStateKeeper* self);
    static void onRealize(GtkWidget* window, WindowStateKeeper* self);
    static void onLayout(GdkSurface* surface, int width, int height, WindowStateKeeper* self);
    WindowGeometry current() const;

    GtkWindow* window_;  // not owned: the keeper goes before the window
    const std::filesystem::path file_;
    std::optional<WindowGeometry> written_;
    // The default size restored, and the surface's size when GTK first laid
    // it out at it: where the window is resized without GTK following in its
    // default size (an X server without a window manager), the surface's
    // growth is added to it.
    std::pair<int, int> restoredSize_{};
    std::optional<std::pair<int, int>> firstSurfaceSize_;
    SignalConnection realized_;
    SignalConnection laidOut_;
    SourceId pendingSave_;
    SignalConnection widthChanged_;
    SignalConnection heightChanged_;
    SignalConnection maximizedChanged_;
};

}  // namespace quillora::runtime

#include "WindowState.h"

#include <glib/gstdio.h>

namespace quillora::runtime {
namespace {

constexpr const char* kGroup = "Window";
constexpr guint kSaveDelayMs = 500;

std::optional<int> sizeFrom(GKeyFile* keys, const char* key) {
    g_autoptr(GError) error = nullptr;
    const gint value = g_key_file_get_integer(keys, kGroup, key, &error);
    if (error || value < kMinimumRememberedSize || value > kMaximumRememberedSize)
        return std::nullopt;
    return value;
}

}  // namespace

std::filesystem::path windowStateFile() {
    return std::filesystem::path(g_get_user_state_dir()) / "quillora" / "window.ini";
}

WindowGeometry loadWindowGeometry(const std::filesystem::path& file,
                                  const WindowGeometry& defaults) {
    WindowGeometry geometry = defaults;
    g_autoptr(GKeyFile) keys = g_key_file_new();
    if (!g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) return geometry;
    const auto width = sizeFrom(keys, "width");
    const auto height = sizeFrom(keys, "height");
    // A size is only taken whole.
    if (width && height) {
        geometry.width = *width;
        geometry.height = *height;
    }
    g_autoptr(GError) error = nullptr;
    const gboolean maximized = g_key_file_get_boolean(keys, kGroup, "maximized", &error);
    if (!error) geometry.maximized = maximized;
    return geometry;
}

bool saveWindowGeometry(const std::filesystem::path& file, const WindowGeometry& geometry) {
    if (g_mkdir_with_parents(file.parent_path().c_str(), 0700) != 0) return false;
    g_autoptr(GKeyFile) keys = g_key_file_new();
    g_key_file_set_integer(keys, kGroup, "width", geometry.width);
    g_key_file_set_integer(keys, kGroup, "height", geometry.height);
    g_key_file_set_boolean(keys, kGroup, "maximized", geometry.maximized);
    gsize length = 0;
    g_autofree gchar* text = g_key_file_to_data(keys, &length, nullptr);
    // Through a temporary file and a rename: a crash never leaves half a file.
    return g_file_set_contents(file.c_str(), text, static_cast<gssize>(length), nullptr);
}

WindowStateKeeper::WindowStateKeeper(GtkWindow* window, std::filesystem::path file,
                                     const WindowGeometry& defaults)
    : window_(window), file_(std::move(file)) {
    const auto restored = loadWindowGeometry(file_, defaults);
    gtk_window_set_default_size(window_, restored.width, restored.height);
    if (restored.maximized) gtk_window_maximize(window_);
    written_ = restored;
    restoredSize_ = {restored.width, restored.height};
    realized_ = connect(window_, "realize", onRealize, this);
    widthChanged_ = connect(window_, "notify::default-width", onChanged, this);
    heightChanged_ = connect(window_, "notify::default-height", onChanged, this);
    maximizedChanged_ = connect(window_, "notify::maximized", onChanged, this);
}

WindowStateKeeper::~WindowStateKeeper() { pendingSave_.reset(); }

namespace {

// The window's surface as the display server last said it is (decorations
// and shadows included); it knows of a resize before GTK lays the window out.
std::optional<std::pair<int, int>> surfaceSize(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || gdk_surface_get_width(surface) <= 0) return std::nullopt;
    return std::pair{gdk_surface_get_width(surface), gdk_surface_get_height(surface)};
}

}  // namespace

void WindowStateKeeper::onRealize(GtkWidget* window, WindowStateKeeper* self) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface) return;
    self->laidOut_ = connect(surface, "layout", onLayout, self);
}

void WindowStateKeeper::onLayout(GdkSurface*, int width, int height, WindowStateKeeper* self) {
    if (width <= 0 || height <= 0) return;
    // The first layout is GTK's own, at the size it was given, before the
    // window is shown and anything else can resize it; every later one may
    // be a resize that GTK's default size does not follow.
    if (!self->firstSurfaceSize_) {
        if (!gtk_window_is_maximized(self->window_)) self->firstSurfaceSize_ = {width, height};
        return;
    }
    onChanged(nullptr, nullptr, self);
}

WindowGeometry WindowStateKeeper::current() const {
    WindowGeometry geometry;
    // The default size follows the user's resizing, but not maximising: it is
    // the size the window returns to.
    gtk_window_get_default_size(window_, &geometry.width, &geometry.height);
    geometry.maximized = gtk_window_is_maximized(window_);
    const auto surface = surfaceSize(window_);
    if (std::pair{geometry.width, geometry.height} == restoredSize_ && firstSurfaceSize_ &&
        surface && !geometry.maximized && !gtk_window_is_fullscreen(window_)) {
        geometry.width += surface->first - firstSurfaceSize_->first;
        geometry.height += surface->second - firstSurfaceSize_->second;
    }
    if (written_ && (geometry.width <= 0 || geometry.height <= 0)) {
        geometry.width = written_->width;
        geometry.height = written_->height;
    }
    return geometry;
}

void WindowStateKeeper::save() {
    pendingSave_.reset();
    const auto geometry = current();
    if (written_ == geometry) return;
    // Written or not, the panel goes on; the next change tries again.
    if (saveWindowGeometry(file_, geometry)) written_ = geometry;
}

void WindowStateKeeper::onChanged(GObject*, GParamSpec*, WindowStateKeeper* self) {
    self->pendingSave_ = SourceId(g_timeout_add(
        kSaveDelayMs,
        +[](gpointer keeper) -> gboolean {
            auto* owner = static_cast<WindowStateKeeper*>(keeper);
            // The source ends itself.
            (void)owner->pendingSave_.release();
            owner->save();
            return G_SOURCE_REMOVE;
        },
        self));
}

}  // namespace quillora::runtime

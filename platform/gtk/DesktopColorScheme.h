#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "GLibPtr.h"
#include "quillora/platform/Appearance.h"

namespace quillora::gtk {

// Follows the desktop's light or dark preference and its contrast, and applies
// them to GTK's settings of one display, which the page's
// prefers-color-scheme and the panel's own widgets follow.
//
// Read from the Settings portal ("org.freedesktop.portal.Settings",
// "org.freedesktop.appearance"), where desktops publish them; outside a portal
// from GNOME's settings ("org.gnome.desktop.interface" "color-scheme", and high
// contrast as GNOME keeps it). Changes are followed while the panel runs; they
// arrive on the main context of the thread that made this object.
class DesktopColorScheme {
  public:
    enum class Source { none, portal, gnomeSettings };

    explicit DesktopColorScheme(GdkDisplay* display);
    ~DesktopColorScheme();
    DesktopColorScheme(const DesktopColorScheme&) = delete;
    DesktopColorScheme& operator=(const DesktopColorScheme&) = delete;

    const Appearance& appearance() const { return appearance_; }
    // Where the appearance was read from; none until the portal has answered
    // or been found missing.
    Source source() const { return source_; }
    // Runs after each change has been applied.
    void setChangeHandler(std::function<void(const Appearance&)> handler) {
        changed_ = std::move(handler);
    }

  private:
    static void onPortalSignal(GDBusConnection* bus, const gchar* sender, const gchar* path,
                               const gchar* interface, const gchar* signal, GVariant* parameters,
                               gpointer self);
    void readFromPortal(const char* key, bool oldInterface);
    void portalAnswered(const char* key, GVariant* value);
    void portalFailed(const char* key, const GError* error, bool oldInterface);
    void followGnomeSettings();
    void readGnomeSettings();
    void apply(Appearance appearance);

    GtkSettings* settings_;  // the display's, not ours
    ToolkitTheme started_;
    Appearance appearance_;
    Source source_ = Source::none;
    std::function<void(const Appearance&)> changed_;
    GObjectPtr<GDBusConnection> bus_;
    DBusSignalSubscription portalSubscription_;
    GObjectPtr<GCancellable> cancellable_;
    GObjectPtr<GSettings> interface_;
    GObjectPtr<GSettings> accessibility_;
    std::vector<SignalConnection> settingsChanged_;
};

}  // namespace quillora::gtk

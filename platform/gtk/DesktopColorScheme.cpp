/*
 * Keeps GTK's dark preference and theme name in step with the desktop's colour scheme and
 * contrast. The constructor records GTK's own settings, subscribes to the portal's change signal
 * and starts an asynchronous read; a reply, a failure or a signal then decides which source is
 * followed. Values from the portal and from GNOME's settings both end in apply(), which stores the
 * appearance, works out the theme and calls the change handler. The callbacks hold a bare pointer
 * to the object, so they must be cancelled or disconnected before it goes.
 */
#include "DesktopColorScheme.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillora::gtk {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
constexpr const char* kContrastKey = "contrast";

constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
constexpr const char* kGnomeAccessibility = "org.gnome.desktop.a11y.interface";

// A portal value: a variant that may hold further variants around a number
// (the older Read wraps it once more). None when it is no number.
std::optional<std::uint32_t> portalNumber(GVariant* value) {
    // Holds a reference of its own, so each layer can be dropped without touching the caller's. A
    // Read answer <<uint32 1>> takes two turns of the loop, a ReadOne answer <uint32 1> one, and a
    // signal's value, already unwrapped by g_variant_get, none.
    g_autoptr(GVariant) inner = value ? g_variant_ref(value) : nullptr;
    while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* unwrapped = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = unwrapped;
    }
    if (!inner) return std::nullopt;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(inner);
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) {
        const gint32 number = g_variant_get_int32(inner);
        // A negative number counts as none: the cast would turn -1 into 4294967295.
        if (number >= 0) return static_cast<std::uint32_t>(number);
    }
    return std::nullopt;
}

// Looks the schema and key up first, because GSettings aborts the program when asked for a schema
// or key that is not installed. An empty pointer means one of them is missing.
GObjectPtr<GSettings> settingsWithKey(const char* schemaId, const char* key) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return {};
    g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
    if (!schema || !g_settings_schema_has_key(schema, key)) return {};
    return GObjectPtr<GSettings>::adopt(g_settings_new_full(schema, nullptr, nullptr));
}

// What one portal call carries to its callback, which frees it. The key is kept as a bare pointer,
// so callers must pass a string that outlives the call, as the constants above do.
struct PortalRead {
    DesktopColorScheme* self;
    const char* key;
    bool oldInterface;
};

}  // namespace

// Waits for the session bus but not for the portal: with a bus, appearance() keeps its defaults
// until an answer arrives. Without one, GNOME's settings are applied here, before a change handler
// can be set.
DesktopColorScheme::DesktopColorScheme(GdkDisplay* display)
    : settings_(gtk_settings_get_for_display(display)),
      cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
    gboolean preferDark = FALSE;
    g_autofree gchar* themeName = nullptr;
    g_object_get(settings_, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name",
                 &themeName, nullptr);
    // Must be taken before the first apply(), which writes these same two properties; later themes
    // are worked out from these values, not from ones set here.
    started_ = {preferDark != FALSE, themeName ? themeName : ""};

    bus_ = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus_) {
        followGnomeSettings();
        return;
    }
    // Subscribed before the first read, so that no change falls between them.
    portalSubscription_ = DBusSignalSubscription(
        bus_.get(),
        g_dbus_connection_signal_subscribe(
            bus_.get(), kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
            G_DBUS_SIGNAL_FLAGS_NONE, &DesktopColorScheme::onPortalSignal, this, nullptr));
    readFromPortal(kColorSchemeKey, false);
}

DesktopColorScheme::~DesktopColorScheme() {
    // A pending call still runs its callback later, when this object is gone; the cancelled error
    // is what makes it return without using self.
    g_cancellable_cancel(cancellable_.get());
    portalSubscription_.unsubscribe();
    settingsChanged_.clear();
}

void DesktopColorScheme::readFromPortal(const char* key, bool oldInterface) {
    // ReadOne came with version 2 of the interface; Read answers on every
    // version, one variant deeper.
    g_dbus_connection_call(
        bus_.get(), kPortalName, kPortalPath, kSettingsInterface, oldInterface ? "Read" : "ReadOne",
        g_variant_new("(ss)", kAppearance, key), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
        cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Owned from the first line, so that each way out of the callback frees it.
            std::unique_ptr<PortalRead> pending(static_cast<PortalRead*>(data));
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            // Has to come before any use of pending->self, which may already be destroyed.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
            if (!reply) {
                return pending->self->portalFailed(pending->key, error, pending->oldInterface);
            }
            g_autoptr(GVariant) value = g_variant_get_child_value(reply, 0);
            pending->self->portalAnswered(pending->key, value);
        },
        new PortalRead{this, key, oldInterface});
}

// Handles one key and leaves the other field as it was. An answer that holds no number changes
// neither field, yet still makes the portal the source when the key is the colour scheme.
void DesktopColorScheme::portalAnswered(const char* key, GVariant* value) {
    const auto number = portalNumber(value);
    Appearance next = appearance_;
    if (std::strcmp(key, kColorSchemeKey) == 0) {
        source_ = Source::portal;
        if (number) next.colorScheme = colorSchemeFromPortal(*number);
        apply(next);
        // Only a portal that knows the colour scheme is asked for the contrast.
        readFromPortal(kContrastKey, false);
    } else {
        if (number) next.contrast = contrastFromPortal(*number);
        apply(next);
    }
}

void DesktopColorScheme::portalFailed(const char* key, const GError* error, bool oldInterface) {
    // Tries the older method once per key: the second attempt arrives with oldInterface true, so
    // another unknown-method error falls through instead of looping.
    if (!oldInterface && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
        return readFromPortal(key, true);
    }
    // No portal, or one whose desktop publishes no appearance: GNOME's own
    // settings, where they are installed. A portal without the contrast key
    // (before version 2) leaves the contrast normal.
    if (std::strcmp(key, kColorSchemeKey) == 0) followGnomeSettings();
}

void DesktopColorScheme::onPortalSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<DesktopColorScheme*>(data);
    // g_variant_get needs a value that fits its format string, so the type is checked first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    g_autoptr(GVariant) value = nullptr;
    // The two strings are borrowed from `parameters` and are valid only as long as it is; `value`
    // is a new reference.
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    if (std::strcmp(space, kAppearance) != 0) return;
    const auto number = portalNumber(value);
    if (!number) return;
    Appearance next = self->appearance_;
    if (std::strcmp(key, kColorSchemeKey) == 0) {
        next.colorScheme = colorSchemeFromPortal(*number);
    } else if (std::strcmp(key, kContrastKey) == 0) {
        next.contrast = contrastFromPortal(*number);
    } else {
        return;
    }
    // A portal that speaks now is the desktop's voice from here on.
    if (self->source_ != Source::portal) {
        self->source_ = Source::portal;
        self->settingsChanged_.clear();
    }
    self->apply(next);
}

// Needs the interface schema; the accessibility one may be missing, and contrast then rests on the
// theme's name alone. With no interface schema nothing is applied, and GTK's settings stay as they
// are.
void DesktopColorScheme::followGnomeSettings() {
    interface_ = settingsWithKey(kGnomeInterface, kColorSchemeKey);
    accessibility_ = settingsWithKey(kGnomeAccessibility, "high-contrast");
    if (!interface_) {
        source_ = Source::none;
        return;
    }
    // Set before the read below, which returns at once under any other source.
    source_ = Source::gnomeSettings;
    // The plus makes the lambda a plain function pointer, from which connect() can deduce the
    // parameter types.
    const auto onChanged =
        +[](GSettings*, const gchar*, DesktopColorScheme* self) { self->readGnomeSettings(); };
    for (GSettings* settings : {interface_.get(), accessibility_.get()}) {
        // Connected without a key, "changed" fires for each key of the schema, so a new theme name
        // is noticed as well as a new colour scheme.
        if (settings) settingsChanged_.push_back(connect(settings, "changed", onChanged, this));
    }
    readGnomeSettings();
}

void DesktopColorScheme::readGnomeSettings() {
    if (source_ != Source::gnomeSettings || !interface_) return;
    Appearance next;
    g_autofree gchar* scheme = g_settings_get_string(interface_.get(), kColorSchemeKey);
    next.colorScheme = colorSchemeFromGnome(scheme ? scheme : "");
    // High contrast is GNOME's accessibility switch, or (before it, and as
    // GNOME's settings still write it) the theme's own name.
    bool high = accessibility_ && g_settings_get_boolean(accessibility_.get(), "high-contrast");
    // g_object_get hands out a reference to the schema, which is dropped below once the key has
    // been looked up.
    GSettingsSchema* schema = nullptr;
    g_object_get(interface_.get(), "settings-schema", &schema, nullptr);
    if (schema && g_settings_schema_has_key(schema, "gtk-theme")) {
        g_autofree gchar* theme = g_settings_get_string(interface_.get(), "gtk-theme");
        high = high || (theme && isHighContrastTheme(theme));
    }
    if (schema) g_settings_schema_unref(schema);
    next.contrast = high ? Contrast::high : Contrast::normal;
    apply(next);
}

void DesktopColorScheme::apply(Appearance appearance) {
    appearance_ = appearance;
    const ToolkitTheme wanted = toolkitThemeFor(appearance_, started_);
    gboolean preferDark = FALSE;
    g_autofree gchar* themeName = nullptr;
    // Compares with what GTK holds now, not with what was last set here, so a value changed
    // elsewhere is also put right.
    g_object_get(settings_, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name",
                 &themeName, nullptr);
    const std::string current = themeName ? themeName : "";
    // Set only what differs: each set reloads the theme.
    if ((preferDark != FALSE) != wanted.preferDark) {
        g_object_set(settings_, "gtk-application-prefer-dark-theme", wanted.preferDark, nullptr);
    }
    // An empty wanted name leaves GTK's theme name alone.
    if (current != wanted.themeName && !wanted.themeName.empty()) {
        g_object_set(settings_, "gtk-theme-name", wanted.themeName.c_str(), nullptr);
    }
    // Runs on each call, even when neither setting differed; a portal that answers for both keys
    // at the start calls it twice.
    if (changed_) changed_(appearance_);
}

}  // namespace quillora::gtk

// Stands in for a Secret Service that has stopped answering: it owns the
// service's bus name and swallows every method call sent to it, so callers
// wait for a reply that never comes. On SIGUSR1 it gives the name up but stays
// on the bus, so calls already sent to it stay unanswered (the bus would fail
// them if it left) while a working service can take the name. Ends on SIGTERM
// or when the bus goes.

#include <gio/gio.h>
#include <glib-unix.h>

namespace {

GDBusMessage* swallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

gboolean releaseName(gpointer bus) {
    g_dbus_connection_call(static_cast<GDBusConnection*>(bus), "org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", "org.freedesktop.secrets"), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

void onClosed(GDBusConnection*, gboolean, GError*, gpointer loop) { quit(loop); }

}  // namespace

int main() {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 1;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(onClosed), loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGUSR1, releaseName, bus);

    // Only calls that arrive after this are swallowed; the bus's own replies
    // to us still come through.
    g_dbus_connection_add_filter(bus, swallowCalls, nullptr, nullptr);
    constexpr guint32 doNotQueue = 4;
    constexpr guint32 primaryOwner = 1;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", doNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply) g_variant_get(reply, "(u)", &result);
    if (result != primaryOwner) return 1;

    g_main_loop_run(loop);
    return 0;
}

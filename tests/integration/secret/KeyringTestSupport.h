#pragma once

// Helpers for tests that run on the private bus of tests/support/with-keyring:
// child processes, bus names, and a direct look at the keyring through
// libsecret, independent of the store under test.

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtk/GLibPtr.h"
#include "quillora/platform/SecretStore.h"

namespace quillora::test {

inline constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// A child process that is stopped (SIGTERM) and reaped when this goes away.
class ChildProcess {
public:
    // Starts argv, feeding `input` on its stdin and then closing it.
    ChildProcess(std::vector<std::string> argv, const std::string& input = {}) {
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        int stdinFd = -1;
        g_autoptr(GError) error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                      GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH |
                                                  G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                                      nullptr, &pid_, &stdinFd, nullptr, nullptr, &error)) {
            pid_ = 0;
            return;
        }
        if (!input.empty()) {
            [[maybe_unused]] auto written = write(stdinFd, input.data(), input.size());
        }
        close(stdinFd);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    bool started() const { return pid_ > 0; }
    void signal(int number) const {
        if (pid_ > 0) kill(pid_, number);
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    GPid pid_ = 0;
};

inline bool sessionBusConnected() {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus != nullptr;
}

inline bool nameHasOwner(const char* name) {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply, "(b)", &owned);
    return owned;
}

// Polls until `name` is owned (or released); false when that did not happen
// within a generous bound.
inline bool waitForName(const char* name, bool owned) {
    for (int i = 0; i < 400; ++i) {
        if (nameHasOwner(name) == owned) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// A gnome-keyring on the current bus with its login keyring unlocked, as
// with-keyring starts it.
inline std::vector<std::string> keyringCommand() {
    return {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
}

// The raw keyring, for checking what the store left behind: a connection of
// its own, not the shared one the store uses.
class Keyring {
public:
    Keyring()
        : service_(gtk::GObjectPtr<SecretService>::adopt(
              secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr))) {}

    bool connected() const { return bool(service_); }

    // Every item in any collection that carries the session's service and
    // account, whatever schema it was written with, locked ones included.
    // The caller owns the list (g_autolist(SecretItem)).
    GList* sessionItems() const {
        g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, gpointer("service"), gpointer(kSessionService.data()));
        g_hash_table_insert(attributes, gpointer("account"), gpointer(kSessionAccount.data()));
        return secret_service_search_sync(service_.get(), nullptr, attributes,
                                          SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                          nullptr, nullptr);
    }

    unsigned sessionItemCount() const {
        g_autolist(SecretItem) items = sessionItems();
        return g_list_length(items);
    }

    // The collection behind an alias ("default", "session"), or null.
    gtk::GObjectPtr<SecretCollection> collection(const char* alias) const {
        return gtk::GObjectPtr<SecretCollection>::adopt(
            secret_collection_for_alias_sync(service_.get(), alias, SECRET_COLLECTION_NONE, nullptr, nullptr));
    }

    SecretService* service() const { return service_.get(); }

private:
    gtk::GObjectPtr<SecretService> service_;
};

}  // namespace quillora::test

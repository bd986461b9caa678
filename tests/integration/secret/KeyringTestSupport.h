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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GLibPtr.h"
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
        if (!g_spawn_async_with_pipes(
                nullptr, args.data(), nullptr,
                GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH |
                            G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, &pid_, &stdinFd, nullptr, nullptr, &error)) {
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
    GPid pid() const { return pid_; }
    void signal(int number) const {
        if (pid_ > 0) kill(pid_, number);
    }
    // Waits for the process to end by itself, up to `limit`; its exit status,
    // or none when it did not end in time (it is then stopped) or was killed.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = 0;
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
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
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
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
// with-keyring starts it (the password comes on its stdin).
inline std::vector<std::string> keyringCommand() {
    return {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
}

// A gnome-keyring as a fresh account meets it: nothing unlocked at start, and
// no keyring at all until something creates one.
inline std::vector<std::string> lockedKeyringCommand() {
    return {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
}

// The pid of whatever owns `name` on the session bus, or 0.
inline GPid ownerPid(const char* name) {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 0;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 pid = 0;
    if (reply) g_variant_get(reply, "(u)", &pid);
    return static_cast<GPid>(pid);
}

// The keyring's own prompter, gcr-prompter: the window in which gnome-keyring
// asks the user to unlock or create a keyring. The bus of the tests starts
// nothing on demand, so the test starts it, on its display, and keeps it
// running (it would quit when idle).
inline constexpr const char* kPrompterName = "org.gnome.keyring.SystemPrompter";

inline std::vector<std::string> prompterCommand() {
    return {"env", "GCR_PERSIST=1", "NO_AT_BRIDGE=1", "/usr/libexec/gcr-prompter"};
}

// What the user does in the prompt.
enum class PromptAnswer {
    unlock,  // types the keyring's password and presses Enter
    create,  // types a new password twice and presses Enter
    cancel,  // presses Escape
};

// xdotool, as a user at the keyboard: waits until the prompt's window shows,
// focuses it, then presses the keys. Exits with 0 once the keys are pressed;
// fails when no prompt shows within a minute. The password is pressed key by
// key (letters and digits only). The keys go through the X server's test
// extension, not to the window, whose going away must not fail them.
inline std::vector<std::string> answerPromptCommand(PromptAnswer answer,
                                                    const std::string& password = "pw") {
    std::string keys;
    for (char c : password) keys += std::string(" ") + c;
    switch (answer) {
        case PromptAnswer::unlock:
            keys += " Return";
            break;
        case PromptAnswer::create:
            keys += " Tab" + keys + " Return";
            break;
        case PromptAnswer::cancel:
            keys = " Escape";
            break;
    }
    return {"sh", "-c",
            "timeout 60 xdotool search --sync --onlyvisible --classname gcr-prompter "
            "windowfocus --sync %1 >/dev/null && sleep 0.5 && xdotool key --delay 60" +
                keys};
}

// Whether a prompt window is showing now.
inline bool promptShowing() {
    std::vector<std::string> argv = {"xdotool", "search", "--onlyvisible", "--classname",
                                     "gcr-prompter"};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    gint status = -1;
    if (!g_spawn_sync(nullptr, args.data(), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                  G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, nullptr, &status, nullptr)) {
        return false;
    }
    return g_spawn_check_wait_status(status, nullptr);
}

// The raw keyring, for checking what the store left behind: a connection of
// its own, not the shared one the store uses.
class Keyring {
  public:
    Keyring()
        : service_(GObjectPtr<SecretService>::adopt(secret_service_open_sync(
              SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr))) {}

    bool connected() const { return bool(service_); }

    // Every item in any collection that carries the session's service and
    // account, whatever schema it was written with, locked ones included.
    // The caller owns the list (g_autolist(SecretItem)).
    GList* sessionItems() const {
        g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, gpointer("service"), gpointer(kSessionService.data()));
        g_hash_table_insert(attributes, gpointer("account"), gpointer(kSessionAccount.data()));
        return secret_service_search_sync(
            service_.get(), nullptr, attributes,
            SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, nullptr);
    }

    unsigned sessionItemCount() const {
        g_autolist(SecretItem) items = sessionItems();
        return g_list_length(items);
    }

    // The collection behind an alias ("default", "session"), or null.
    GObjectPtr<SecretCollection> collection(const char* alias) const {
        return GObjectPtr<SecretCollection>::adopt(secret_collection_for_alias_sync(
            service_.get(), alias, SECRET_COLLECTION_NONE, nullptr, nullptr));
    }

    SecretService* service() const { return service_.get(); }

  private:
    GObjectPtr<SecretService> service_;
};

}  // namespace quillora::test

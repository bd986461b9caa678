// Token refresh and upload behind the desktop's proxy settings, as GNOME keeps
// them (GSettings "org.gnome.system.proxy", here with the keyfile back end in a
// private configuration folder): through the proxy when one is set, straight
// to the host when the setting is "none", and never around a proxy that
// refuses or that the settings name but cannot be used.
//
// Runs on a private bus with nothing on it (tests/support/with-keyring
// --no-keyring), so no PAC runner answers either.

#include <gio/gio.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "PanelOverHttps.h"
#include "support/TestConnectProxy.h"

namespace quillora::test {
namespace {

// What the panel writes to its log (GLib's), kept for the tests to read and
// still printed.
struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Each line's GLib domain, with " (no source line)" when it came through
    // the old, unstructured log.
    std::vector<std::string> domains;
};
Log& panelLog() {
    static Log log;
    return log;
}
GLogWriterOutput keepLogLine(GLogLevelFlags level, const GLogField* fields, gsize count,
                             gpointer data) {
    const char* message = nullptr;
    std::string domain;
    bool sourceLine = false;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        if (fields[i].length >= 0) continue;
        if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
        if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
        if (key == "CODE_LINE") sourceLine = true;
    }
    if (message) {
        std::lock_guard lock(panelLog().mutex);
        panelLog().lines.emplace_back(message);
        panelLog().domains.push_back(sourceLine ? domain : domain + " (no source line)");
    }
    return g_log_writer_standard_streams(level, fields, count, data);
}
// The panel's lines about its requests since the `first` line of the log.
std::vector<std::string> logLinesSince(std::size_t first, bool domains = false) {
    std::lock_guard lock(panelLog().mutex);
    std::vector<std::string> lines;
    for (std::size_t i = first; i < panelLog().lines.size(); ++i) {
        if (panelLog().lines[i].starts_with("Request to "))
            lines.push_back(domains ? panelLog().domains[i] : panelLog().lines[i]);
    }
    return lines;
}
std::size_t logLineCount() {
    std::lock_guard lock(panelLog().mutex);
    return panelLog().lines.size();
}

// A loopback port that was free a moment ago.
std::uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// A program of Debian's, run for one test and ended with it.
class Program {
  public:
    explicit Program(std::vector<std::string> words) {
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        g_autoptr(GError) error = nullptr;
        if (!g_spawn_async(
                nullptr, argv.data(), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr,
                nullptr, &pid_, &error)) {
            ADD_FAILURE() << "cannot start " << words[0] << ": " << error->message;
        }
    }
    ~Program() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        g_spawn_close_pid(pid_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

  private:
    GPid pid_ = 0;
};

bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool pacRunnerOnTheBus() {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.gtk.GLib.PACRunner"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply, "(b)", &owned);
    return owned == TRUE;
}

// tinyproxy, Debian's small HTTP proxy, asking every client for credentials.
class Tinyproxy {
  public:
    Tinyproxy() : port_(freePort()) {
        const auto config = folder_.path() / "tinyproxy.conf";
        std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                              << "Allow 127.0.0.1\nBasicAuth editor s3cret\n"
                              << "LogFile \"" << (folder_.path() / "tinyproxy.log").string()
                              << "\"\nLogLevel Info\n";
        program_ = std::make_unique<Program>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()});
        ready_ = waitUntil([&] { return accepts(port_); });
    }
    std::uint16_t port() const { return port_; }
    bool ready() const { return ready_; }

  private:
    TemporaryDirectory folder_;
    std::uint16_t port_;
    std::unique_ptr<Program> program_;
    bool ready_ = false;
};

using nlohmann::json;

const std::string kRefreshToken = "rt-proxy-3b7e";
constexpr const char* kTransportError = "Token refresh transport error";

// What the desktop's settings say, written as the settings tools write them.
void setDesktopProxy(const std::string& mode, const std::string& host = "", int port = 0,
                     const std::string& autoconfigURL = "") {
    g_autoptr(GSettings) proxy = g_settings_new("org.gnome.system.proxy");
    g_autoptr(GSettings) https = g_settings_new("org.gnome.system.proxy.https");
    g_settings_set_string(https, "host", host.c_str());
    g_settings_set_int(https, "port", port);
    g_settings_set_string(proxy, "autoconfig-url", autoconfigURL.c_str());
    g_settings_set_string(proxy, "mode", mode.c_str());
    g_settings_sync();
    // The resolver hears of changes on this thread's main context, as the
    // panel's resolver does on its main loop.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

class PanelProxy : public PanelOverHttpsTest {
  protected:
    void SetUp() override {
        server_ = serve([](const ReceivedRequest& request) {
            if (request.method == "POST") {
                return answer(200, R"({"access_token":"at-proxy","expires_in":60})",
                              {{"Content-Type", "application/json"}});
            }
            return answer(201);
        });
        // Direct requests reach the server by these entries; proxied ones
        // never look them up.
        app_ = panel({resolveEntry(kAuthHost, server_->port()),
                      resolveEntry(kStorageHost, server_->port())});
        app_->platform.store->item = json{
            {"refreshToken", kRefreshToken},
            {"tokenEndpoint", endpoint()},
            {"clientId", "panel"}}.dump();
    }
    void TearDown() override { app_.reset(); }

    std::string endpoint() const { return urlOf(kAuthHost, server_->port(), "/oauth/token"); }
    std::string uploadURL() const {
        return urlOf(kStorageHost, server_->port(), "/bucket/clip?X-Goog-Signature=ab");
    }
    std::string connectLine(const std::string& host) const {
        return "CONNECT " + host + ":" + std::to_string(server_->port()) + " HTTP/1.1";
    }

    // Posts a refresh and an upload, one after the other; their two answers.
    std::pair<json, std::string> refreshAndUpload() {
        const std::size_t before = app_->waitForScripts(0).size();
        app_->post({{"type", "auth-refresh"}, {"ackId", "refresh"}});
        app_->waitForScripts(before + 1);
        app_->post(uploadMessage("upload", uploadURL(), "media bytes"));
        const auto& scripts = app_->waitForScripts(before + 2);
        if (scripts.size() < before + 2) return {nullptr, "no answer"};
        return {authAckArguments(scripts[before]).value_or(nullptr), scripts[before + 1]};
    }

    std::unique_ptr<TestHttpsServer> server_;
    std::unique_ptr<HttpsPanel> app_;
};

TEST_F(PanelProxy, refresh_and_upload_go_through_the_desktop_proxy) {
    TestConnectProxy proxy;
    setDesktopProxy("manual", "127.0.0.1", proxy.port());

    const auto [refresh, upload] = refreshAndUpload();
    ASSERT_TRUE(refresh.is_array()) << refresh.dump();
    EXPECT_EQ(refresh[1], true);
    EXPECT_EQ(upload, WorkflowExtensionViewController::uploadAckScript("upload", true, 201));
    EXPECT_EQ(proxy.requestLines(),
              (std::vector<std::string>{connectLine(kAuthHost), connectLine(kStorageHost)}));

    // Through the tunnel the server sees the same exact headers as directly.
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("User-Agent"), CurlHttpSession::userAgent());
        EXPECT_EQ(request.header("Accept"), "*/*");
        EXPECT_FALSE(request.header("Proxy-Connection"));
        EXPECT_FALSE(request.header("Authorization"));
    }
}

TEST_F(PanelProxy, with_the_setting_none_requests_go_straight_to_the_host) {
    TestConnectProxy proxy;
    // A proxy is filled in but not in use, as the settings dialog leaves it.
    setDesktopProxy("none", "127.0.0.1", proxy.port());

    const auto [refresh, upload] = refreshAndUpload();
    ASSERT_TRUE(refresh.is_array()) << refresh.dump();
    EXPECT_EQ(refresh[1], true);
    EXPECT_EQ(upload, WorkflowExtensionViewController::uploadAckScript("upload", true, 201));
    EXPECT_TRUE(proxy.requestLines().empty());
    EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(PanelProxy, a_proxy_that_cannot_be_used_fails_as_a_transport_error_never_direct) {
    TestConnectProxy refusing(403);
    // A port that was open a moment ago and is closed now.
    std::uint16_t closedPort = 0;
    {
        TestConnectProxy gone;
        closedPort = gone.port();
    }
    const struct {
        const char* what;
        std::string mode;
        std::string host;
        int port;
        std::string autoconfigURL;
    } cases[] = {
        {"a proxy that refuses the tunnel", "manual", "127.0.0.1", refusing.port(), ""},
        {"a proxy that is not there", "manual", "127.0.0.1", closedPort, ""},
        {"a host that is no host name", "manual", "proxy host", 3128, ""},
        {"port 0", "manual", "127.0.0.1", 0, ""},
        // Automatic settings need the PAC runner, which this bus lacks.
        {"automatic settings that cannot be resolved", "auto", "", 0,
         "http://127.0.0.1:" + std::to_string(closedPort) + "/proxy.pac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setDesktopProxy(c.mode, c.host, c.port, c.autoconfigURL);
        const auto [refresh, upload] = refreshAndUpload();
        EXPECT_EQ(refresh, json::array({"refresh", false, kTransportError}));
        EXPECT_EQ(upload, WorkflowExtensionViewController::uploadAckScript("upload", false, 0));
        // The session stays as it was.
        ASSERT_TRUE(app_->platform.store->item);
        EXPECT_EQ(json::parse(*app_->platform.store->item)["refreshToken"], kRefreshToken);
    }
    EXPECT_EQ(refusing.requestLines(),
              (std::vector<std::string>{connectLine(kAuthHost), connectLine(kStorageHost)}));
    EXPECT_EQ(server_->connectionsAccepted(), 0u);
}

// A proxy that wants credentials, which the panel never has: the request
// fails as any proxy failure does for the page, and the log says why, naming
// hosts only.
TEST_F(PanelProxy, a_proxy_that_asks_for_credentials_is_named_in_the_log) {
    TestConnectProxy ours(407);
    Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.ready()) << "tinyproxy did not start";
    const struct {
        const char* what;
        std::uint16_t port;
    } proxies[] = {{"a proxy of the test's own", ours.port()}, {"tinyproxy", tinyproxy.port()}};
    for (const auto& proxy : proxies) {
        SCOPED_TRACE(proxy.what);
        setDesktopProxy("manual", "127.0.0.1", proxy.port);
        const std::size_t before = logLineCount();
        const auto [refresh, upload] = refreshAndUpload();
        EXPECT_EQ(refresh, json::array({"refresh", false, kTransportError}));
        EXPECT_EQ(upload, WorkflowExtensionViewController::uploadAckScript("upload", false, 0));
        const auto lines = logLinesSince(before);
        ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
        // Structured, so the journal keeps the component and the source line.
        EXPECT_EQ(logLinesSince(before, true), std::vector<std::string>(2, "quillora-http"));
        for (const auto& line : lines) {
            EXPECT_NE(line.find("Proxy authentication required (407)"), std::string::npos) << line;
            EXPECT_NE(line.find("127.0.0.1:" + std::to_string(proxy.port)), std::string::npos)
                << line;
            for (const char* secret : {"/oauth/token", "/bucket", "X-Goog-Signature"})
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    EXPECT_EQ(server_->connectionsAccepted(), 0u);
}

// GNOME's automatic settings: a PAC file that names a proxy. With GIO's PAC
// runner on the bus and libproxy's runner installed the request goes through
// that proxy; with libproxy's runner missing GIO would answer "direct", and
// the request fails instead, saying why.
TEST_F(PanelProxy, automatic_settings_go_through_the_pac_proxy_or_fail_without_a_runner) {
    TestConnectProxy proxy;
    TemporaryDirectory served;
    std::ofstream(served.path() / "proxy.pac")
        << "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" << proxy.port()
        << "\"; }\n";
    const std::uint16_t pacPort = freePort();
    Program pacServer({"/usr/bin/python3", "-m", "http.server", std::to_string(pacPort), "--bind",
                       "127.0.0.1", "--directory", served.path().string()});
    ASSERT_TRUE(waitUntil([&] { return accepts(pacPort); })) << "no PAC server";
    setDesktopProxy("auto", "", 0, "http://127.0.0.1:" + std::to_string(pacPort) + "/proxy.pac");

    // A system without libproxy's runner module: GIO's PAC runner (started as
    // the session bus would start it) finds none in libproxy's module folder,
    // and neither does the panel.
    {
        TemporaryDirectory libproxy;
        const auto modules = libproxy.path() / "0.4.18" / "modules";
        std::filesystem::create_directories(modules);
        Program pacRunner(
            {"env", "PX_MODULE_PATH=" + modules.string(), "/usr/libexec/glib-pacrunner"});
        ASSERT_TRUE(waitUntil(pacRunnerOnTheBus)) << "no PAC runner on the bus";
        DesktopProxyResolver::shared()->setLibproxyRoots({libproxy.path()});
        const std::size_t before = logLineCount();
        const auto [refresh, upload] = refreshAndUpload();
        DesktopProxyResolver::shared()->setLibproxyRoots(systemLibproxyRoots());
        EXPECT_EQ(refresh, json::array({"refresh", false, kTransportError}));
        EXPECT_EQ(upload, WorkflowExtensionViewController::uploadAckScript("upload", false, 0));
        const auto lines = logLinesSince(before);
        ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
        for (const auto& line : lines)
            EXPECT_NE(line.find("no PAC runner"), std::string::npos) << line;
        EXPECT_TRUE(proxy.requestLines().empty());
        EXPECT_EQ(server_->connectionsAccepted(), 0u);
    }
    ASSERT_TRUE(waitUntil([] { return !pacRunnerOnTheBus(); }));

    if (!pacRunnerInstalled(systemLibproxyRoots())) {
        GTEST_SKIP() << "libproxy's PAC runner is not installed (libproxy1-plugin-webkit)";
    }
    Program pacRunner({"/usr/libexec/glib-pacrunner"});
    ASSERT_TRUE(waitUntil(pacRunnerOnTheBus)) << "no PAC runner on the bus";
    const auto [refresh, upload] = refreshAndUpload();
    ASSERT_TRUE(refresh.is_array()) << refresh.dump();
    EXPECT_EQ(refresh[1], true);
    EXPECT_EQ(upload, WorkflowExtensionViewController::uploadAckScript("upload", true, 201));
    EXPECT_EQ(proxy.requestLines(),
              (std::vector<std::string>{connectLine(kAuthHost), connectLine(kStorageHost)}));
}

TEST(PacRunner, is_found_among_libproxys_modules_or_assumed_built_in) {
    TemporaryDirectory root;
    const auto modules = root.path() / "libproxy" / "0.4.18" / "modules";
    std::filesystem::create_directories(modules);
    // Modules of libproxy's, none of them a runner.
    std::ofstream(modules / "config_gnome3.so") << "";
    EXPECT_FALSE(pacRunnerInstalled({root.path() / "libproxy"}));
    std::ofstream(modules / "pacrunner_webkit.so") << "";
    EXPECT_TRUE(pacRunnerInstalled({root.path() / "libproxy"}));
    // No module folder at all: a libproxy that carries its own runner.
    EXPECT_TRUE(pacRunnerInstalled({root.path() / "elsewhere"}));
    EXPECT_TRUE(pacRunnerInstalled({}));
}

}  // namespace
}  // namespace quillora::test

// The desktop settings live in a folder of this run, read through GSettings'
// keyfile back end, as GNOME's own resolver reads them. Set before GLib reads
// the environment.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const quillora::test::TemporaryDirectory folder("quillora-proxy-settings");
    setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    g_log_set_writer_func(quillora::test::keepLogLine, nullptr, nullptr);
    for (const char* variable : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
        unsetenv(variable);
    }
    return RUN_ALL_TESTS();
}

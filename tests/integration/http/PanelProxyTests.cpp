// Token refresh and upload behind the desktop's proxy settings, as GNOME keeps
// them (GSettings "org.gnome.system.proxy", here with the keyfile back end in a
// private configuration folder): through the proxy when one is set, straight
// to the host when the setting is "none", and never around a proxy that
// refuses or that the settings name but cannot be used.
//
// Runs on a private bus with nothing on it (tests/support/with-keyring
// --no-keyring), so no PAC runner answers either.

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include "PanelOverHttps.h"
#include "support/TestConnectProxy.h"

namespace quillora::test {
namespace {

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
    for (const char* variable : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
        unsetenv(variable);
    }
    return RUN_ALL_TESTS();
}

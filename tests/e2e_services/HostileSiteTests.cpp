// The real panel against a hostile page and a hostile site: the panel's page
// and other sites are served over HTTPS on loopback (*.localhost names, which
// WebKit resolves to this machine) and the panel's requests go to the vendor's
// server as usual. An answer must reach only the document that asked, and
// nothing the web view meets may write, replace or remove a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <tuple>

#include "CurlHttpSession.h"
#include "E2EEnvironment.h"
#include "GtkWidgetHandle.h"
#include "LibsecretStore.h"
#include "PanelHarness.h"
#include "VendorServer.h"
#include "support/TestCertificates.h"
#include "support/TestHttpsServer.h"

// Last: Xlib defines macros (None, Bool...) that clash with names above.
#include <gdk/x11/gdkx.h>

#include "support/Patience.h"

namespace quillora::e2e {
namespace {

using nlohmann::json;

// The panel's page and the vendor's token endpoint share this name and differ by port: pageURL()
// gives the port of the page server, vendorURL() that of the vendor's server.
const std::string kAuthHost = "auth.quillora.localhost";
const std::string kStorageHost = "uploads.quillora.localhost";
// Another origin of the vendor's own site: the same web process serves it.
const std::string kSameSiteHost = "evil.quillora.localhost";
// This name lies outside quillora.localhost, so a document here belongs to another site than the
// panel's, not merely to another origin.
const std::string kElsewhereHost = "elsewhere.localhost";
const std::string kAdHost = "ads.localhost";

// JSON text is also a JavaScript literal, so quotes and backslashes in a value cannot break the
// script it is pasted into: the selector #away becomes "#away" with its quotes.
std::string js(const json& value) { return value.dump(); }

// The panel's page: records every answer it gets.
constexpr const char* kPanelPage = R"html(<!doctype html>
<meta charset=utf-8><title>panel</title>
<style>body { margin: 0 } #away, iframe { display: block; width: 300px; height: 80px; border: 0 }</style>
<a id=away href="/">a link</a>
<iframe id=ad src="AD_URL"></iframe>
<script>
window.calls = [];
for (const kind of ['Auth', 'Upload', 'Import'])
  window['__quillora' + kind + 'Ack'] = function () { calls.push([kind, ...arguments]); };
window.post = (body) => window.webkit.messageHandlers.quillora.postMessage(body);
</script>)html";

// Another site that would gladly take the panel's answers.
constexpr const char* kOtherPage = R"html(<!doctype html>
<meta charset=utf-8><title>other site</title>
<script>
window.caught = [];
for (const kind of ['Auth', 'Upload', 'Import'])
  window['__quillora' + kind + 'Ack'] = function () { caught.push([kind, ...arguments]); };
</script><p>another site</p>)html";

// An ad in a frame of another origin: once clicked, it sends the top frame away
// a little later.
constexpr const char* kAdPage = R"html(<!doctype html>
<style>html, body { margin: 0; height: 100% } button { width: 100%; height: 100% }</style>
<button id=b>an ad</button>
<script>
b.onclick = () => setTimeout(() => { top.location.href = new URLSearchParams(location.search).get('to'); }, 300);
</script>)html";

// A frame of another origin that starts a download of the kind its query names.
constexpr const char* kDownloaderPage = R"html(<!doctype html><body><script>
const kind = new URLSearchParams(location.search).get('kind');
if (kind === 'navigation') {
  location.href = '/attach?name=existing.txt';
} else {
  const a = document.createElement('a');
  a.href = kind === 'blob' ? URL.createObjectURL(new Blob(['written by a frame'])) : '/attach?name=existing.txt';
  a.download = 'existing.txt';
  document.body.append(a);
  a.click();
}
</script>)html";

// The panel's web view as the controller sees it, counting the answers it is
// handed: a test can tell when an answer has been sent, whether or not it ran.
class WatchedWebView final : public WebView, public gtk::HasGtkWidget {
  public:
    // Keeps a reference to the caller's list, so the list has to outlive the view. Here it is the
    // fixture's member, and the panels are locals of the test bodies, which go first.
    WatchedWebView(std::unique_ptr<WebView> inner, std::vector<DocumentToken>& answers)
        : inner_(std::move(inner)), answers_(answers) {}
    // Not counted: a script without a document token is not an answer, and counting it would upset
    // the totals answered() waits for.
    void evaluateJavaScript(const std::string& script) override {
        inner_->evaluateJavaScript(script);
    }
    // The token is recorded before the script is handed on, so an answer for a document that is
    // already gone still counts. The last entry also tells a test which document the controller
    // last answered.
    void evaluateJavaScriptInDocument(const std::string& script, DocumentToken document) override {
        answers_.push_back(document);
        inner_->evaluateJavaScriptInDocument(script, document);
    }
    void loadHTMLString(const std::string& html,
                        const std::optional<std::string>& baseURL) override {
        inner_->loadHTMLString(html, baseURL);
    }
    void setUIDelegate(std::weak_ptr<UIDelegate> delegate) override {
        inner_->setUIDelegate(std::move(delegate));
    }
    void setInspectable(bool inspectable) override { inner_->setInspectable(inspectable); }
    void setWebContentProcessTerminationHandler(std::function<void()> handler) override {
        inner_->setWebContentProcessTerminationHandler(std::move(handler));
    }
    // Hands out the wrapped view's widget, as the wrapper has none of its own; code that needs the
    // GTK widget works on the real web view.
    GtkWidget* gtkWidget() const override { return gtk::gtkWidgetOf(*inner_); }

  private:
    std::unique_ptr<WebView> inner_;
    std::vector<DocumentToken>& answers_;
};

// Passes the other views through untouched and wraps web views on their way out, so the panel runs
// with its real views while the test's list fills.
class WatchedViews final : public ViewFactory {
  public:
    WatchedViews(std::shared_ptr<ViewFactory> inner, std::vector<DocumentToken>& answers)
        : inner_(std::move(inner)), answers_(answers) {}
    std::unique_ptr<RootView> makeRootView(int width, int height) override {
        return inner_->makeRootView(width, height);
    }
    std::unique_ptr<WebView> makeWebView(const WebViewConfiguration& configuration) override {
        return std::make_unique<WatchedWebView>(inner_->makeWebView(configuration), answers_);
    }
    std::unique_ptr<MediaTrayWidget> makeMediaTrayWidget() override {
        return inner_->makeMediaTrayWidget();
    }

  private:
    std::shared_ptr<ViewFactory> inner_;
    std::vector<DocumentToken>& answers_;
};

// A file's identity and state, to tell created, replaced, changed and removed apart.
using FileState = std::tuple<ino_t, off_t, long long>;
using Snapshot = std::map<std::string, FileState>;

// Uses lstat, so a symbolic link is recorded itself and not what it points to. The time is kept in
// nanoseconds (2 s and 5 ns give 2000000005), so that a rewrite within the same second, with the
// same size, can still be told.
void addFile(Snapshot& snapshot, const std::filesystem::path& path) {
    struct stat status {};
    // A path that cannot be read is left out; if it was there in the earlier snapshot, the
    // comparison then shows it as removed.
    if (::lstat(path.c_str(), &status) != 0) return;
    snapshot[path.string()] = {status.st_ino, status.st_size,
                               status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec};
}

// The download folder's whole tree and the files directly in HOME: where the
// web view's downloads would land.
Snapshot filesWhereDownloadsLand() {
    Snapshot snapshot;
    std::error_code error;
    // The error_code forms keep a missing folder from throwing: the iterator then equals the end
    // and the tree counts as empty. An error on the way ends the walk.
    for (auto it =
             std::filesystem::recursive_directory_iterator(E2EEnvironment::downloads(), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        addFile(snapshot, it->path());
    }
    // Folders directly in HOME are skipped, so a change inside one, such as the configuration
    // folder the download test writes to, does not count as a download.
    for (const auto& entry : std::filesystem::directory_iterator(E2EEnvironment::home(), error)) {
        if (!entry.is_directory()) addFile(snapshot, entry.path());
    }
    return snapshot;
}

// Counts the downloads the web views start and how many of them have ended.
class DownloadWatch {
  public:
    // Create it before the page that starts downloads, or the first ones go uncounted. The signal
    // handlers hold its address, which is why it cannot be copied, and it has to live until the
    // downloads it counted have finished.
    DownloadWatch() {
        session_ = webkit_network_session_get_default();
        id_ = g_signal_connect(session_, "download-started", G_CALLBACK(onStarted), this);
    }
    ~DownloadWatch() { g_signal_handler_disconnect(session_, id_); }
    DownloadWatch(const DownloadWatch&) = delete;
    DownloadWatch& operator=(const DownloadWatch&) = delete;

    int started = 0;
    int failed = 0;    // cancelled included
    int finished = 0;  // every download that ended
    // Paths WebKit has created a file at. A download that is cancelled before it gets that far
    // leaves no entry, so an empty list means that no target file was made.
    std::vector<std::string> destinations;

  private:
    // Runs once for each new download and hooks up its own signals. A failed download raises both
    // "failed" and "finished", so it is counted in both fields.
    static void onStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
        auto* self = static_cast<DownloadWatch*>(data);
        ++self->started;
        g_signal_connect(download, "failed",
                         G_CALLBACK(+[](WebKitDownload*, GError*, gpointer watch) {
                             ++static_cast<DownloadWatch*>(watch)->failed;
                         }),
                         self);
        g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer watch) {
                             ++static_cast<DownloadWatch*>(watch)->finished;
                         }),
                         self);
        g_signal_connect(
            download, "created-destination",
            G_CALLBACK(+[](WebKitDownload*, gchar* destination, gpointer watch) {
                static_cast<DownloadWatch*>(watch)->destinations.emplace_back(destination);
            }),
            self);
    }

    WebKitNetworkSession* session_ = nullptr;
    gulong id_ = 0;
};

// The certificates, both servers and the HTTP session are made once for the whole suite; the list
// of answers is new for each test. Tests open their own panel, drive its page with post() and
// click(), and read the result from the page's own arrays and from the vendor server's records.
class HostileSite : public testing::Test {
  protected:
    // The order matters: the authority issues one certificate for the five hosts, both servers
    // start with it, and only then are their ports known for the session's name table. The web
    // view and the panel's HTTP session are separate clients, so each has to be told to trust the
    // certificate.
    static void SetUpTestSuite() {
        authority_ = std::make_unique<test::TestCertificateAuthority>();
        directory_ = std::make_unique<test::TemporaryDirectory>();
        const std::vector<std::string> hosts = {kAuthHost, kStorageHost, kSameSiteHost,
                                                kElsewhereHost, kAdHost};
        const auto credential = authority_->issue(hosts);
        vendor_ = std::make_unique<VendorServer>(credential);
        pages_ = std::make_unique<test::TestHttpsServer>(credential, &HostileSite::servePage);

        // The web view trusts the test's certificate for these hosts, and only them.
        g_autoptr(GError) error = nullptr;
        g_autoptr(GTlsCertificate) certificate =
            g_tls_certificate_new_from_pem(credential.certificatePem.c_str(), -1, &error);
        ASSERT_TRUE(certificate) << error->message;
        for (const auto& host : hosts) {
            webkit_network_session_allow_tls_certificate_for_host(
                webkit_network_session_get_default(), certificate, host.c_str());
        }
        std::vector<std::string> resolve;
        for (const auto& host : hosts)
            resolve.push_back(host + ":" + std::to_string(vendor_->port()) + ":127.0.0.1");
        // The session gets the path of the authority's certificate, not its text, so the temporary
        // directory must stay for as long as the session is used.
        session_ = std::make_shared<CurlHttpSession>(CurlHttpSession::Options{
            directory_->write("ca.pem", authority_->certificatePem()).string(), resolve});
    }

    // Tears down in the reverse order of the setup: the session goes before the servers it talks
    // to and before the directory with its certificate file.
    static void TearDownTestSuite() {
        session_.reset();
        pages_.reset();
        vendor_.reset();
        directory_.reset();
        authority_.reset();
    }

    // A refresh token left in the keyring by an earlier run would otherwise be there when the
    // panel starts. The result is ignored, as there may be nothing to delete.
    void SetUp() override { (void)LibsecretStore().deleteItem(); }
    void TearDown() override {
        // A test that fails between holdAnswers() and releaseAnswers() returns with the server
        // still holding; as the suite shares the server, the next test would get no answers.
        vendor_->releaseAnswers();
        (void)LibsecretStore().deleteItem();
    }

    // The path has to begin with a slash. The default gives the origin with a slash at its end,
    // which backToThePanel() cuts off again before it compares origins.
    static std::string pageURL(const std::string& host, const std::string& path = "/") {
        return "https://" + host + ":" + std::to_string(pages_->port()) + path;
    }
    static std::string vendorURL(const std::string& host, const std::string& path) {
        return "https://" + host + ":" + std::to_string(vendor_->port()) + path;
    }
    // Needs the page server's port, so it can run only once pages_ exists. The ad's address
    // carries in "to" the place the ad sends the top frame to; that URL has no & or #, so it can
    // stand in the query unescaped.
    static std::string panelPage() {
        std::string page = kPanelPage;
        page.replace(page.find("AD_URL"), 6,
                     pageURL(kAdHost, "/ad?to=" + pageURL(kElsewhereHost, "/other")));
        return page;
    }

    // Only "/" depends on the host. The other paths are served alike under each name, so a test
    // picks the origin of a page just by the host it puts in the URL.
    static test::ServerReply servePage(const test::ReceivedRequest& request) {
        // Without a question mark this is npos, and substr() then takes the whole target as the
        // path.
        const auto query = request.target.find('?');
        const std::string path = request.target.substr(0, query);
        const std::string host = request.header("Host").value_or("");
        test::ServerReply reply;
        // Without no-store a later visit could be met from WebKit's cache instead of by this
        // server.
        reply.headers = {{"Content-Type", "text/html; charset=utf-8"},
                         {"Cache-Control", "no-store"}};
        // The Host header carries the port, as in auth.quillora.localhost:40002. The colon in the
        // prefix keeps a longer name that merely begins alike from matching.
        if (path == "/" && host.starts_with(kAuthHost + ":")) {
            reply.body = panelPage();
        } else if (path == "/other") {
            reply.body = kOtherPage;
        } else if (path == "/ad") {
            reply.body = kAdPage;
        } else if (path == "/downloader") {
            reply.body = kDownloaderPage;
        } else if (path == "/attach") {
            // Takes what follows the five characters of "name=" up to the end of the target, so
            // the name has to be the last parameter: /attach?name=burst-7 gives burst-7.
            const std::string name = request.target.substr(request.target.find("name=") + 5);
            // Replaces the HTML headers set above. A response marked as an attachment is one
            // WebKit downloads instead of showing, whether a frame, a link or the top frame asked
            // for it.
            reply.headers = {{"Content-Type", "application/octet-stream"},
                             {"Content-Disposition", "attachment; filename=\"" + name + "\""}};
            reply.body = "written by an attachment";
        } else {
            reply.status = 404;
            reply.body = "not here";
        }
        return reply;
    }

    // Opens a panel whose settings point at the loopback hosts, and returns once its page and the
    // ad frame are there. Failures are recorded with EXPECT, so the caller gets a panel in either
    // case.
    std::unique_ptr<Panel> openPanel() {
        PanelOptions options;
        options.settings.vendorApexHost = "quillora.localhost";
        options.settings.vendorWebHost = "www.quillora.localhost";
        options.settings.vendorAuthHost = kAuthHost;
        options.settings.panelOriginURL = pageURL(kAuthHost);
        options.settings.uploadStorageHost = kStorageHost;
        // The same text that servePage() gives for "/", so the first document and the one
        // backToThePanel() loads behave alike.
        options.pageHtml = panelPage();
        // The panel gets the real keyring store, the session that knows the test's certificate,
        // and the factory that records answers. The last one refers to this fixture's list, so a
        // panel must not outlive its test.
        options.adjustServices = [this](PlatformServices& services) {
            services.secretStore = std::make_shared<LibsecretStore>();
            services.httpSession = session_;
            services.views = std::make_shared<WatchedViews>(services.views, answers);
        };
        auto panel = std::make_unique<Panel>(std::move(options));
        EXPECT_TRUE(panel->waitUntilLoaded());
        // A new frame first holds an empty document of the page's own origin, which the page can
        // reach. contentDocument turns null once a document of another origin has taken its place,
        // so this waits until the ad is really in the frame.
        EXPECT_TRUE(panel->waitFor("document.getElementById('ad').contentDocument === null"));
        return panel;
    }

    // A failed ASSERT here leaves this helper, not the test that called it; the test goes on and
    // stops at its next wait. The message names the type alone, since a body can hold a refresh
    // token.
    void post(Panel& panel, const json& body) {
        // The comma operator makes the script's result a plain true, whatever postMessage returns.
        const auto posted = panel.evaluate("post(" + js(body) + "), true");
        ASSERT_TRUE(posted) << "posting a " << body.value("type", "?")
                            << " failed: " << posted.error;
    }
    // An evaluation that failed comes back as a JSON string, so that a comparison with the
    // expected array fails and shows the reason.
    json calls(Panel& panel) {
        const auto result = panel.evaluate("calls");
        return result ? *result.value : json("error: " + result.error);
    }
    // Waits until the controller has handed the view `count` answers in all.
    testing::AssertionResult answered(std::size_t count) {
        if (runMainLoopUntil([&] { return answers.size() >= count; }, ::quillora::test::kPatience))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << answers.size() << " answers, not " << count;
    }

  public:
    // A real click of the pointer, through the X server, on an element of the page.
    testing::AssertionResult click(Panel& panel, const std::string& selector) {
        // The element's centre in the page's coordinates. In the panel's page the link fills 300
        // by 80 pixels from the top left corner, so its centre is (150, 40); the ad frame lies
        // right below it, with its centre at (150, 120).
        const auto where =
            panel.evaluate("(() => { const r = document.querySelector(" + js(selector) +
                           ").getBoundingClientRect();"
                           " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
        if (!where) return testing::AssertionFailure() << "no " << selector << ": " << where.error;
        graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0), inWindow;
        if (!gtk_widget_compute_point(panel.webViewWidget(), GTK_WIDGET(panel.window()), &origin,
                                      &inWindow)) {
            return testing::AssertionFailure() << "the web view is not in the window";
        }
        // The widget tree need not start at the surface's corner, as window shadows lie around it.
        // This offset has to be added because xdotool counts from the corner of the X window.
        double surfaceX = 0, surfaceY = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(panel.window()), &surfaceX, &surfaceY);
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(panel.window()));
        if (!GDK_IS_X11_SURFACE(surface)) return testing::AssertionFailure() << "not on X11";
        // Surface offset, web view offset and element centre add up. With a surface offset of 10
        // and a web view at the window's left edge, the link's x is 10 + 0 + 150 = 160. Nothing is
        // scaled, so one page pixel has to be one X pixel.
        const auto x = static_cast<int>(surfaceX + inWindow.x + (*where.value)[0].get<double>());
        const auto y = static_cast<int>(surfaceY + inWindow.y + (*where.value)[1].get<double>());
        const std::string command = "xdotool mousemove --window " +
                                    std::to_string(gdk_x11_surface_get_xid(surface)) + " " +
                                    std::to_string(x) + " " + std::to_string(y) + " click 1";
        int status = -1;
        g_autoptr(GError) error = nullptr;
        // This blocks the main loop until xdotool has ended, so GTK handles the click only when
        // the loop turns again. Success means that the click was sent, not that the page has
        // reacted; callers wait for the effect themselves.
        if (!g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, &error) ||
            !g_spawn_check_wait_status(status, nullptr)) {
            return testing::AssertionFailure() << command << " failed";
        }
        return testing::AssertionSuccess();
    }

  protected:
    // The origin alone is not enough: it changes before the page's script has run. The "caught"
    // array exists only in the other site's page, so its presence shows that the functions which
    // would take an answer are in place.
    testing::AssertionResult showsOtherSite(Panel& panel, const std::string& host) {
        return panel.waitFor(
            "location.origin === " + js("https://" + host + ":" + std::to_string(pages_->port())) +
            " && document.readyState === 'complete' && Array.isArray(window.caught)");
    }

    // A real navigation, so the panel's page starts as a new document with an empty "calls".
    // Counts taken after it do not include earlier answers.
    testing::AssertionResult backToThePanel(Panel& panel) {
        const auto went = panel.evaluate("location.href = " + js(pageURL(kAuthHost)) + ", true");
        if (!went) return testing::AssertionFailure() << went.error;
        // location.origin has no slash at its end, while pageURL() ends in one; the last character
        // is cut off for the comparison.
        return panel.waitFor(
            "location.origin === " +
            js(pageURL(kAuthHost).substr(0, pageURL(kAuthHost).size() - 1)) +
            " && document.readyState === 'complete' && Array.isArray(window.calls)");
    }

    // Shared by the tests of the suite, so the vendor server's records carry over from one test to
    // the next. A test that counts grants or uploads calls reset() on it first.
    static inline std::unique_ptr<test::TestCertificateAuthority> authority_;
    static inline std::unique_ptr<test::TemporaryDirectory> directory_;
    static inline std::unique_ptr<VendorServer> vendor_;
    static inline std::unique_ptr<test::TestHttpsServer> pages_;
    static inline std::shared_ptr<CurlHttpSession> session_;

    // One token for each answer the controller sent, oldest first. Web views hold a reference to
    // this vector, so clear it between panels but do not replace it.
    std::vector<DocumentToken> answers;
};

// One way for the top frame to leave the panel's page. "host" is where it has to end up, and the
// test waits for that origin.
struct Departure {
    const char* name;
    std::string host;
    // Sends the top frame to `url` on another site.
    std::function<testing::AssertionResult(HostileSite&, Panel&, const std::string& url)> leave;
};

// Each round has the same shape: save a token, let the server hold a refresh and an upload, leave
// the page, and only then release the answers. They then arrive while another site's document is
// in the view. A fresh panel for each way of leaving keeps the rounds apart.
TEST_F(HostileSite, answers_in_flight_never_reach_another_site_the_top_frame_went_to) {
    // The first two differ in whether the target shares the panel's site. The last two start from
    // a real click; the ad ignores the given URL, as its own address already names the target, so
    // that entry's host has to be the one panelPage() puts there.
    const std::vector<Departure> departures = {
        {"the page navigates", kSameSiteHost,
         [](HostileSite&, Panel& panel, const std::string& url) {
             const auto went = panel.evaluate("location.href = " + js(url) + ", true");
             return went ? testing::AssertionSuccess() : testing::AssertionFailure() << went.error;
         }},
        {"the page navigates to another site", kElsewhereHost,
         [](HostileSite&, Panel& panel, const std::string& url) {
             const auto went = panel.evaluate("location.href = " + js(url) + ", true");
             return went ? testing::AssertionSuccess() : testing::AssertionFailure() << went.error;
         }},
        {"the user clicks a link", kSameSiteHost,
         [](HostileSite& test, Panel& panel, const std::string& url) {
             const auto set =
                 panel.evaluate("document.getElementById('away').href = " + js(url) + ", true");
             if (!set) return testing::AssertionFailure() << set.error;
             return test.click(panel, "#away");
         }},
        {"an ad frame the user clicked once", kElsewhereHost,
         [](HostileSite& test, Panel& panel, const std::string&) {
             return test.click(panel, "#ad");
         }},
    };
    for (const auto& departure : departures) {
        SCOPED_TRACE(departure.name);
        // The same token that the save below hands to the panel. The reset also lets the checks
        // for exactly one grant and one upload hold in each round.
        vendor_->reset("rt-start");
        answers.clear();
        auto panel = openPanel();
        post(*panel, {{"type", "auth-save"},
                      {"ackId", "save"},
                      {"refreshToken", "rt-start"},
                      {"tokenEndpoint", vendorURL(kAuthHost, VendorServer::kTokenPath)},
                      {"clientId", "panel"}});
        // The refresh below takes no token of its own and relies on the saved one, so the save has
        // to be answered first. An entry in "calls" is the kind, the ackId, whether it succeeded
        // and, for some kinds, a detail.
        ASSERT_TRUE(panel->waitFor("calls.some((c) => c[1] === 'save')"));

        // From here on the server takes requests but keeps its answers back, which fixes the order
        // of events: the page is gone before the first answer can come.
        vendor_->holdAnswers();
        post(*panel, {{"type", "auth-refresh"}, {"ackId", "refresh"}});
        post(*panel, {{"type", "upload-put"},
                      {"ackId", "upload"},
                      {"url", vendorURL(kStorageHost, "/upload/clip.mp4?status=201")},
                      {"contentType", "video/mp4"},
                      {"base64", "AAECAw=="}});
        // Both requests must have reached the server before the page leaves. Otherwise the round
        // could pass without an answer ever having been in flight.
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return vendor_->grants().size() == 1 && vendor_->uploads().size() == 1; }));

        ASSERT_TRUE(departure.leave(*this, *panel, pageURL(departure.host, "/other")));
        ASSERT_TRUE(showsOtherSite(*panel, departure.host));
        vendor_->releaseAnswers();
        // The save's answer, then the refresh's and the upload's.
        ASSERT_TRUE(answered(3));
        // Scripts run in the order they are sent: this one runs after them.
        const auto caught = panel->evaluate("caught");
        ASSERT_TRUE(caught) << caught.error;
        // Only counted: an answer there would carry an access token.
        EXPECT_TRUE(caught.value->empty())
            << caught.value->size() << " answers reached the other site";
        // Nothing was lost on the way: the rotated refresh token is kept.
        const auto rotated = vendor_->rotatedTokens();
        ASSERT_EQ(rotated.size(), 1u);
        // The panel may still be writing to the keyring, so this polls. The token is searched for
        // with its JSON quotes, so a longer token that merely contains it does not match.
        ASSERT_TRUE(runMainLoopUntil([&] {
            auto stored = LibsecretStore().copyItem();
            return stored && stored->view().find(js(rotated[0])) != std::string_view::npos;
        })) << "the rotated refresh token was not kept";

        // Back on the panel's origin, a new document asks again and is answered.
        ASSERT_TRUE(backToThePanel(*panel));
        post(*panel, {{"type", "auth-refresh"}, {"ackId", "again"}});
        post(*panel, {{"type", "upload-put"},
                      {"ackId", "upload-again"},
                      {"url", vendorURL(kStorageHost, "/upload/clip.mp4?status=201")},
                      {"contentType", "video/mp4"},
                      {"base64", "AAECAw=="}});
        // The new document began with an empty array, so two entries are exactly these two
        // answers. Their order is not fixed, which is why the loop below goes by ackId.
        ASSERT_TRUE(panel->waitFor("calls.length === 2", ::quillora::test::kPatience));
        const auto seen = calls(*panel);
        const auto accessTokens = vendor_->accessTokens();
        // One access token from the refresh that was in flight and one from "again". The second is
        // the one the new document has to receive.
        ASSERT_EQ(accessTokens.size(), 2u);
        // No check here prints an answer: it may hold an access token.
        for (const auto& call : seen) {
            if (call[1] == "again") {
                EXPECT_EQ(call[0], "Auth");
                EXPECT_EQ(call[2], true);
                EXPECT_TRUE(call[3].get<std::string>().find(accessTokens[1]) != std::string::npos)
                    << "the answer does not hold the new access token";
            } else {
                EXPECT_EQ(call[0], "Upload");
                EXPECT_EQ(call[1], "upload-again");
                EXPECT_TRUE(call.size() == 4 && call[2] == true && call[3] == 201);
            }
        }
    }
}

// The moment between the web process committing another document and this
// process hearing of it: answers sent in it must not run there.
TEST_F(HostileSite, answers_sent_while_another_origin_commits_never_run_there) {
    auto panel = openPanel();
    WebView* view = panel->controller().webView();
    // One navigation may miss the short moment this test is after, so it is tried several times.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The sign-out serves only to draw an answer, whose token names the current document. Each
        // round needs a new one, since backToThePanel() loads a new document.
        post(*panel, {{"type", "auth-sign-out"}, {"ackId", "which"}});
        ASSERT_TRUE(panel->waitFor("calls.some((c) => c[1] === 'which')"));
        const DocumentToken panelDocument = answers.back();

        struct Flood {
            WebView* view;
            DocumentToken document;
            long sent = 0;
        } flood{view, panelDocument};
        // Idle priority lets the loop's ordinary events go first, so the navigation proceeds while
        // scripts fill the gaps between them. The source runs whenever the main loop turns, which
        // the waits below make it do.
        const guint source = g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer data) -> gboolean {
                auto& state = *static_cast<Flood*>(data);
                for (int i = 0; i < 4; ++i, ++state.sent)
                    state.view->evaluateJavaScriptInDocument(
                        "window.raced = (window.raced || 0) + 1", state.document);
                return G_SOURCE_CONTINUE;
            },
            &flood, nullptr);
        ASSERT_TRUE(
            panel->evaluate("location.href = " + js(pageURL(kSameSiteHost, "/other")) + ", true"));
        // Kept in a variable and checked after the source is removed: the source holds the address
        // of "flood", which is gone once the test returns.
        const bool arrived = static_cast<bool>(showsOtherSite(*panel, kSameSiteHost));
        g_source_remove(source);
        ASSERT_TRUE(arrived);
        // If no script had been sent, the check below would pass without having tested anything.
        EXPECT_GT(flood.sent, 0);
        // A single script run in this document would have set the counter to 1. Those that ran in
        // the panel's own document before it left do not show here, as each document has its own
        // window object.
        const auto raced = panel->evaluate("window.raced === undefined");
        ASSERT_TRUE(raced) << raced.error;
        EXPECT_EQ(*raced.value, true) << "answers for the panel's document ran on another origin";
        ASSERT_TRUE(backToThePanel(*panel));
    }
}

// Starts downloads in many ways at once, in frames, from links and from blobs, and compares the
// folders before and after. The import at the end shows that refusing downloads has not stopped
// the panel from writing its own files.
TEST_F(HostileSite, downloads_create_replace_or_remove_no_file_and_imports_still_work) {
    const auto userDirs = E2EEnvironment::home() / ".config" / "user-dirs.dirs";
    const std::string configured = "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    // The second round empties the user's folder configuration, so no download folder is set and a
    // download might land somewhere else, such as in HOME.
    for (const bool withDownloadFolder : {true, false}) {
        SCOPED_TRACE(withDownloadFolder ? "in the download folder" : "in a HOME without one");
        std::ofstream(userDirs, std::ios::trunc) << (withDownloadFolder ? configured : "");
        // GLib keeps the special folders it has read; without this call the process would go on
        // using those of the round before.
        g_reload_user_special_dirs_cache();
        std::filesystem::create_directories(E2EEnvironment::downloads());
        // Both places get a file with the name several of the downloads ask for. A replaced,
        // truncated or removed one shows up as a changed inode, size or time.
        for (const auto& folder : {E2EEnvironment::downloads(), E2EEnvironment::home()}) {
            std::ofstream(folder / "existing.txt", std::ios::trunc) << "the user's own";
        }
        std::error_code ignored;
        // With the folder gone, its presence at the end proves that the import made it. It also
        // leaves the name free for the attachment called Quillora, which would block the import if
        // it were saved as a file.
        std::filesystem::remove_all(E2EEnvironment::downloads() / "Quillora", ignored);
        const auto before = filesWhereDownloadsLand();

        // Declared before the panel, so it sees the first download and is destroyed after the
        // panel.
        DownloadWatch watch;
        auto panel = openPanel();
        ASSERT_TRUE(
            panel->evaluate("const a = document.createElement('a');"
                            "a.href = URL.createObjectURL(new Blob(['written by the page']));"
                            "a.download = 'existing.txt';"
                            "document.body.append(a);"
                            "a.click();"
                            "for (const name of ['Quillora', ...Array.from({length: 40}, (_, i) => "
                            "'burst-' + i)]) {"
                            "  const burst = document.createElement('iframe');"
                            "  burst.src = '/attach?name=' + name;"
                            "  document.body.append(burst);"
                            "}"
                            "for (const kind of ['blob', 'link', 'navigation']) {"
                            "  const frame = document.createElement('iframe');"
                            "  frame.src = " +
                            js(pageURL(kElsewhereHost, "/downloader?kind=")) +
                            " + kind;"
                            "  document.body.append(frame);"
                            "}"
                            "true"));
        // One blob link in the page, 41 attachment frames (Quillora and 40 bursts) and three
        // frames of another site make 45. The navigation of the top frame after this is the 46th.
        ASSERT_TRUE(
            runMainLoopUntil([&] { return watch.started >= 45; }, ::quillora::test::kPatience))
            << watch.started << " downloads started";
        ASSERT_TRUE(panel->evaluate("location.href = '/attach?name=existing.txt', true"));
        ASSERT_TRUE(
            runMainLoopUntil([&] { return watch.started >= 46; }, ::quillora::test::kPatience));
        // "finished" ends every download, after "failed" for one that failed.
        ASSERT_TRUE(runMainLoopUntil([&] { return watch.finished == watch.started; }))
            << watch.finished << " of " << watch.started << " ended";
        // Leaves time for a late download or a file written after the end of one to appear before
        // the checks.
        runMainLoopFor(500ms);
        EXPECT_EQ(watch.failed, watch.started);
        // The message is built only when the check fails, so front() is read only when the list
        // has an entry.
        EXPECT_TRUE(watch.destinations.empty()) << watch.destinations.front();
        // Has to come before the import below, which writes into the same tree.
        EXPECT_EQ(filesWhereDownloadsLand(), before);
        // The page is still there, and the panel still imports.
        ASSERT_TRUE(panel->waitFor("Array.isArray(window.calls)"));
        post(*panel, {{"type", "import-media"},
                      {"ackId", "after"},
                      {"name", "after.txt"},
                      {"base64", "YWZ0ZXI="}});
        ASSERT_TRUE(panel->waitFor("calls.some((c) => c[1] === 'after')"));
        // Exactly one answer: none of the downloads was taken for an import.
        EXPECT_EQ(calls(*panel), json::array({json::array({"Import", "after", true})}));
        const auto home = E2EEnvironment::home();
        // Without a configured folder the import is expected in Downloads under HOME.
        const auto importFolder =
            (withDownloadFolder ? E2EEnvironment::downloads() : home / "Downloads") / "Quillora";
        ASSERT_TRUE(std::filesystem::is_directory(importFolder));
    }
    // Later tests in this process look for imports in the configured download folder, so the
    // setting is put back and read again.
    std::ofstream(userDirs, std::ios::trunc) << configured;
    g_reload_user_special_dirs_cache();
}

// A page posts large texts faster than the disk and a storage that never
// answers take them: what the panel holds stays within its budget and one
// message, and every message is answered.
TEST_F(HostileSite, a_flood_of_large_imports_and_uploads_is_held_to_the_budget_and_all_answered) {
    // 33554432 characters of base64 for each message, 28 messages in all. The length is a multiple
    // of four, so the text is whole groups and needs no padding.
    constexpr std::size_t kText = 32u << 20;
    constexpr int kEach = 14;  // 896 MiB of text in all
    vendor_->reset("unused");
    auto panel = openPanel();
    vendor_->holdAnswers();
    // The page builds the text itself by repeating four characters 8388608 times, so the script
    // sent to it stays short.
    ASSERT_TRUE(
        panel->evaluate("window.text = 'QUFB'.repeat(" + std::to_string(kText / 4) + "); true"));
    // Imports and uploads alternate, so both kinds compete for the budget while neither has been
    // worked off.
    ASSERT_TRUE(panel->evaluate(
        "for (let i = 0; i < " + std::to_string(kEach) +
            "; i++) {"
            "  post({type: 'import-media', ackId: 'i' + i, name: 'i' + i + '.bin', base64: text});"
            "  post({type: 'upload-put', ackId: 'u' + i, url: " +
            js(vendorURL(kStorageHost, "/upload/clip?status=201")) +
            ", contentType: '', base64: text});"
            "}"
            "true",
        ::quillora::test::kPatience));
    // Every import is answered while the storage still holds the uploads.
    ASSERT_TRUE(
        panel->waitFor("calls.filter((c) => c[0] === 'Import').length === " + std::to_string(kEach),
                       ::quillora::test::kPatience));
    // Uploads over the budget were refused at once; the others are in flight.
    const auto refused = panel->evaluate("calls.filter((c) => c[0] === 'Upload').length");
    ASSERT_TRUE(refused) << refused.error;
    // The storage has answered nothing yet, so an upload answer seen now can only be a refusal.
    // With 10 refusals, 14 - 10 = 4 uploads are in flight.
    const std::size_t inFlight = kEach - refused.value->get<std::size_t>();
    EXPECT_GE(inFlight, 1u);
    // The budget may be overrun by one message. With a budget of 64 MiB, for example, 64 / 32 + 1
    // = 3 uploads could be held.
    EXPECT_LE(inFlight, kPendingTextBudget / kText + 1);
    // The storage has to receive just the uploads that were not refused; one that was dropped
    // without an answer would make this wait fail.
    ASSERT_TRUE(runMainLoopUntil([&] { return vendor_->uploads().size() == inFlight; },
                                 ::quillora::test::kPatience));

    vendor_->releaseAnswers();
    ASSERT_TRUE(panel->waitFor("calls.length === " + std::to_string(2 * kEach),
                               ::quillora::test::kPatience));
    runMainLoopFor(300ms);  // a second answer to anything would show by now
    // Keyed by ackId: together with the check for repeats, 28 entries at the end mean that each
    // message was answered exactly once.
    std::map<std::string, json> answerById;
    std::size_t importsTaken = 0;
    for (const auto& call : calls(*panel)) {
        const auto id = call[1].get<std::string>();
        EXPECT_FALSE(answerById.contains(id)) << id << " was answered twice";
        answerById[id] = call;
        // An import may be refused over the budget too, and that is a valid answer. Only for one
        // reported as taken must the file exist in full.
        if (call[0] == "Import" && call[2] == true) {
            ++importsTaken;
            const auto file = E2EEnvironment::downloads() / "Quillora";
            bool found = false;
            for (const auto& entry : std::filesystem::directory_iterator(file)) {
                // The saved name has something and a dash in front of the name the page gave, so
                // i3.bin is found by its ending -i3.bin.
                if (entry.path().filename().string().ends_with("-" + id + ".bin")) {
                    found = true;
                    // Four base64 characters carry three bytes, so a whole file has 33554432 / 4 *
                    // 3 = 25165824 bytes; a shorter one would mean a cut import.
                    EXPECT_EQ(entry.file_size(), kText / 4 * 3) << id;
                }
            }
            EXPECT_TRUE(found) << id;
        }
    }
    EXPECT_EQ(answerById.size(), 2u * kEach);
    // Without this a panel that refused each import would pass.
    EXPECT_GE(importsTaken, 1u);
    std::size_t uploadsTaken = 0;
    for (int i = 0; i < kEach; ++i) {
        const auto& upload = answerById["u" + std::to_string(i)];
        // A taken upload reports the 201 its URL asked the storage for; a refused one never got a
        // status and reports 0.
        if (upload[2] == true) {
            EXPECT_EQ(upload, json({"Upload", "u" + std::to_string(i), true, 201}));
            ++uploadsTaken;
        } else {
            EXPECT_EQ(upload, json({"Upload", "u" + std::to_string(i), false, 0}));
        }
    }
    // Ties the two sides together: the uploads the page was told had succeeded are as many as the
    // storage received.
    EXPECT_EQ(uploadsTaken, inFlight);
}

}  // namespace
}  // namespace quillora::e2e

/*
 * Drives a real panel against one loopback HTTPS server and reads the outcome back from the page.
 * The certificate authority, temporary directory, server and HTTP session are static and shared by
 * a suite, while each test owns the panels it opens. The page's acknowledgement functions append
 * to `calls`; waitForAnswer polls that list and answersTo filters it. A test therefore opens a
 * panel, posts, waits, and only then reads answers. The keyring item outlives a panel, so it is
 * deleted after each test.
 */
#include "ServicesPanelTest.h"

#include <openssl/rand.h>

#include "LibsecretStore.h"

namespace quillora::e2e {

namespace {

// Records every acknowledgement the way a page would show and keep it: in a
// list, in the document and in local storage. `post` records nothing, so the
// only way a secret gets into the page's state is through an answer.
constexpr const char* kPage = R"html(<!doctype html>
<meta charset=utf-8><title>session and upload panel</title>
<pre id=log></pre>
<script>
window.calls = [];
function record(kind, args) {
  const entry = {kind, args: Array.from(args)};
  calls.push(entry);
  document.getElementById('log').textContent += JSON.stringify(entry) + '\n';
  try { localStorage.setItem('quillora-calls', JSON.stringify(calls)); } catch (e) {}
}
window.__quilloraAuthAck = function () { record('auth', arguments); };
window.__quilloraUploadAck = function () { record('upload', arguments); };
window.__quilloraImportAck = function () { record('import', arguments); };
window.post = (body) => { window.webkit.messageHandlers.quillora.postMessage(body); };
</script>)html";

// JSON text also serves as a JavaScript expression, so ids and bodies with quotes or backslashes
// can be pasted into a script unharmed. dump() throws on strings that are not valid UTF-8.
std::string js(const nlohmann::json& value) { return value.dump(); }

}  // namespace

// Twelve random bytes give sixteen Base64 characters without padding. The fixed tail adds a space
// and a non-ASCII letter, which form encoding has to escape.
std::string freshRefreshToken(const std::string& label) {
    unsigned char raw[12];
    if (RAND_bytes(raw, sizeof raw) != 1) return "rt-" + label + "-no-randomness";
    return "rt-" + label + "/" +
           base64Encode(std::string(reinterpret_cast<char*>(raw), sizeof raw)) + " ü~._";
}

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void ServicesPanelTest::SetUpTestSuite() {
    // Uploads of a few MiB are meant to go through the web process extension
    // beside the executable, as in the installed panel; without it they would
    // quietly take the channel.
    const auto extension =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" /
        "quillora" / "web-extensions" / "libquillora-bridge.so";
    // Two levels up from the executable: /x/bin/tests looks in /x/lib/quillora/web-extensions.
    EXPECT_TRUE(std::filesystem::exists(extension)) << extension;
    authority_ = std::make_unique<test::TestCertificateAuthority>();
    directory_ = std::make_unique<test::TemporaryDirectory>();
    const auto credential =
        authority_->issue({kAuthHost, kStorageHost, kMediaHost, kElsewhereHost, kLookalikeHost});
    server_ = std::make_unique<VendorServer>(credential);
    std::vector<std::string> resolve;
    for (const auto& host : {kAuthHost, kStorageHost, kMediaHost, kElsewhereHost, kLookalikeHost})
        resolve.push_back(host + ":" + std::to_string(server_->port()) + ":127.0.0.1");
    session_ = std::make_shared<CurlHttpSession>(CurlHttpSession::Options{
        directory_->write("ca.pem", authority_->certificatePem()).string(), resolve});
}

// Releases in reverse order of creation, so the session goes before the server it talks to and the
// directory holding its CA file.
void ServicesPanelTest::TearDownTestSuite() {
    session_.reset();
    server_.reset();
    directory_.reset();
    authority_.reset();
}

void ServicesPanelTest::TearDown() { clearKeyring(); }

std::string ServicesPanelTest::urlOn(const std::string& host, const std::string& target) {
    return "https://" + host + ":" + std::to_string(server_->port()) + target;
}

// A null `store` selects the real keyring. The panel is returned even if loading fails, with the
// failure recorded on the test.
std::unique_ptr<Panel> ServicesPanelTest::openPanel(std::shared_ptr<SecretStore> store) {
    PanelOptions options;
    options.pageHtml = kPage;
    options.adjustServices = [store = std::move(store)](PlatformServices& services) {
        services.secretStore = store ? store : std::make_shared<LibsecretStore>();
        services.httpSession = session_;
    };
    auto panel = std::make_unique<Panel>(std::move(options));
    EXPECT_TRUE(panel->waitUntilLoaded());
    return panel;
}

void ServicesPanelTest::post(Panel& panel, const nlohmann::json& body) {
    const auto result = panel.evaluate("post(" + js(body) + ")");
    // The script may carry a secret: say only that it failed.
    EXPECT_TRUE(result) << "posting a \"" << body.value("type", "?") << "\" message failed";
}

// One script posts the whole array in order. Script in a page runs to completion, so no
// acknowledgement can be recorded between two of these messages.
void ServicesPanelTest::postAll(Panel& panel, const nlohmann::json& bodies) {
    const auto result = panel.evaluate("for (const body of " + js(bodies) + ") post(body)");
    EXPECT_TRUE(result) << "posting the messages failed";
}

testing::AssertionResult ServicesPanelTest::waitForAnswer(Panel& panel, const std::string& kind,
                                                          const std::string& id) {
    return panel.waitFor(
        "calls.some((c) => c.kind === " + js(kind) + " && c.args[0] === " + js(id) + ")",
        kAnswerLimit);
}

// A failed evaluation yields an empty array, which looks the same as a page that has recorded no
// calls.
nlohmann::json ServicesPanelTest::calls(Panel& panel) {
    const auto result = panel.evaluate("calls");
    return result ? *result.value : nlohmann::json::array();
}

std::vector<nlohmann::json> ServicesPanelTest::answersTo(Panel& panel, const std::string& kind,
                                                         const std::string& id) {
    std::vector<nlohmann::json> found;
    for (const auto& call : calls(panel)) {
        // The emptiness check must come before the index: reading element 0 of an empty const
        // array is undefined in this JSON library.
        if (call.value("kind", "") == kind && !call["args"].empty() && call["args"][0] == id)
            found.push_back(call["args"]);
    }
    return found;
}

testing::AssertionResult ServicesPanelTest::pageHoldsNoneOf(
    Panel& panel, const std::vector<std::string>& secrets) {
    // One script collects all three places, so they show the page at a single moment.
    const auto result = panel.evaluate(
        "JSON.stringify({calls: JSON.stringify(calls),"
        " dom: document.documentElement.outerHTML,"
        " storage: JSON.stringify(Object.assign({}, localStorage))})");
    if (!result || !result.value->is_string())
        return testing::AssertionFailure() << "cannot read the page: " << result.error;
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails below.
    const auto held = nlohmann::json::parse(result.value->get<std::string>(), nullptr, false);
    if (!held.is_object()) return testing::AssertionFailure() << "the page's state is not JSON";
    for (const char* place : {"calls", "dom", "storage"}) {
        const std::string text = held.value(place, "");
        for (std::size_t i = 0; i < secrets.size(); ++i) {
            // Reports the secret's index, since the message ends up in the test log.
            if (mentions(text, secrets[i]))
                return testing::AssertionFailure()
                       << "secret #" << i << " reached the page's " << place;
        }
    }
    return testing::AssertionSuccess();
}

std::optional<std::string> ServicesPanelTest::storedRecord() {
    LibsecretStore store;
    auto stored = store.copyItem();
    if (!stored) return std::nullopt;
    // Copied out because `stored` ends with this function.
    return std::string(stored->view());
}

void ServicesPanelTest::clearKeyring() {
    LibsecretStore store;
    (void)store.deleteItem();
}

}  // namespace quillora::e2e

// What the page developers' documentation promises, held against the real panel:
// every example of docs/page-protocol.md is posted from a page in the panel, with
// the build's own hosts, the session in the private gnome-keyring and the network
// on loopback HTTPS; then a page built on the shipped client library imports,
// uploads, saves, refreshes and signs out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "CurlHttpSession.h"
#include "E2EEnvironment.h"
#include "LibsecretStore.h"
#include "PanelHarness.h"
#include "ServicesPanelTest.h"
#include "WorkflowExtension/Settings.h"
#include "WorkflowExtension/session/SessionRecord.h"
#include "quillora/platform/Clock.h"
#include "quillora/platform/Desktop.h"
#include "support/Patience.h"
#include "support/TemporaryDirectory.h"
#include "support/TestCertificates.h"
#include "support/TestHttpsServer.h"

namespace quillora::e2e {
namespace {

// Both paths are macros the build passes in, so the tests read the same documentation and import
// map whatever directory they are started from.
const std::filesystem::path kProtocolDocument = QUILLORA_PAGE_PROTOCOL_DOCUMENT;
const std::filesystem::path kBridgeImportMap = QUILLORA_BRIDGE_IMPORTMAP;

// Every block fenced as "json page-example", in the document's order.
std::vector<nlohmann::json> documentedExamples() {
    const std::string text = test::readFile(kProtocolDocument);
    // The match is exact up to the line break, so a block with any other info string, or with a
    // trailing space after this one, is not collected.
    const std::string open = "```json page-example\n";
    std::vector<nlohmann::json> examples;
    // Each pass moves the position first past the opening fence, then to the end of the block, so
    // the next search starts at the closing fence and no block is read twice.
    for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        at += open.size();
        const auto end = text.find("\n```", at);
        // An unclosed block ends the scan, and the examples collected before it still run.
        if (end == std::string::npos) break;
        // The extra character is the line break before the closing fence, which JSON ignores as
        // whitespace. Malformed JSON throws here, while GoogleTest is still working out its list
        // of tests, so it does not show up as the failure of a single example.
        examples.push_back(nlohmann::json::parse(text.substr(at, end - at + 1)));
        at = end;
    }
    return examples;
}

// Records the page's answers by function name, in the order they ran.
constexpr const char* kRecordingPage = R"html(<!doctype html>
<meta charset=utf-8><title>page protocol examples</title>
<script>
window.answers = [];
for (const name of ["__quilloraImportAck", "__quilloraUploadAck", "__quilloraAuthAck"])
  window[name] = function () { answers.push([name, ...arguments]); };
// Members written {"$bytes"}, {"$blob"} or {"$stream"} in an example are media as bytes.
const bytesOf = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
const media = (value) => {
  if (value === null || typeof value !== "object") return value;
  if ("$bytes" in value) return bytesOf(value.$bytes);
  if ("$blob" in value) return new Blob([bytesOf(value.$blob)]);
  if ("$stream" in value) {
    const chunks = value.$stream.map(bytesOf);
    return new ReadableStream({ pull(c) { chunks.length ? c.enqueue(chunks.shift()) : c.close(); } });
  }
  return value;
};
window.post = (body) => {
  const posted = {};
  for (const key of Object.keys(body)) posted[key] = media(body[key]);
  window.webkit.messageHandlers.quillora.postMessage(posted);
};
</script>)html";

// The browser as the examples see it: the links it was handed, opening none.
class RecordingDesktop final : public Desktop {
  public:
    // The wrapped desktop must not be null, since the forwarding methods use it unchecked.
    explicit RecordingDesktop(std::shared_ptr<Desktop> real) : real_(std::move(real)) {}

    // Nothing is forwarded to the wrapped desktop here, unlike in the other methods; the link is
    // only kept, in call order, for opened() to report.
    void openURL(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
    }
    void beep() override { real_->beep(); }
    std::optional<std::filesystem::path> downloadDirectory() const override {
        return real_->downloadDirectory();
    }
    std::optional<std::filesystem::path> homeDirectory() const override {
        return real_->homeDirectory();
    }
    std::filesystem::path temporaryDirectory() const override {
        return real_->temporaryDirectory();
    }
    void chooseFiles(const FileChooserOptions& options, WebView& webView,
                     FileChooserCompletion completion) override {
        real_->chooseFiles(options, webView, std::move(completion));
    }

    // Hands out a copy made under the lock, so a caller can poll the size or compare the list
    // while further links are being recorded.
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    std::shared_ptr<Desktop> real_;
    // Mutable so that the const opened() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

// Stands still at one moment, which makes values derived from the time exact. At 1700000000.5, an
// import is prefixed 1700000000 and a token that lasts 60 seconds expires at 1700000060500
// milliseconds.
class FixedClock final : public Clock {
  public:
    explicit FixedClock(double seconds) : seconds_(seconds) {}
    double secondsSince1970() const override { return seconds_; }

  private:
    double seconds_;
};

// The vendor's token endpoint and the storage, on one loopback server that
// every host of the build reaches: each example says what they answer.
class ExampleServers {
  public:
    // Each step needs the one before: the certificate must name the hosts, the server presents
    // that certificate, and the session needs both the authority's file and the port the server
    // got.
    ExampleServers() {
        // The build's hosts and the upload hosts the document's examples name.
        const std::set<std::string> hosts = {Settings::build().vendorAuthHost,
                                             Settings::build().uploadStorageHost,
                                             "storage.googleapis.com", "uploads.quillora.example"};
        const auto credential = authority_.issue({hosts.begin(), hosts.end()});
        // The handler keeps a pointer to this object, so the object must stay where it was built;
        // the fixture holds it through a unique_ptr.
        server_ = std::make_unique<test::TestHttpsServer>(
            credential, [this](const test::ReceivedRequest& request) { return answer(request); });
        session_ = std::make_shared<CurlHttpSession>(CurlHttpSession::Options{
            directory_.write("ca.pem", authority_.certificatePem()).string(),
            {},
            {"::127.0.0.1:" + std::to_string(server_->port())}});
    }

    // What the endpoints answer from now on, from an example's "given".
    void configure(const nlohmann::json& given) {
        // The lock is the one answer() takes, so a request sees either the old pair of answers or
        // the new pair, never one of each.
        std::lock_guard lock(mutex_);
        // A key missing from the example becomes JSON null, which also clears what the previous
        // example had configured.
        tokenAnswer_ = given.value("tokenEndpoint", nlohmann::json());
        uploadAnswer_ = given.value("uploadServer", nlohmann::json());
    }

    std::shared_ptr<CurlHttpSession> session() const { return session_; }
    test::TestHttpsServer& server() { return *server_; }

  private:
    test::ServerReply answer(const test::ReceivedRequest& request) {
        std::lock_guard lock(mutex_);
        // Only the path decides, not the host: the exact token path gets the token answer and any
        // other target gets the upload answer.
        const bool token = request.target == VendorServer::kTokenPath;
        const auto& configured = token ? tokenAnswer_ : uploadAnswer_;
        test::ServerReply reply;
        if (!configured.is_object()) {
            reply.status = 500;  // no example expected this request
            return reply;
        }
        // An empty object therefore means a plain 200 with no body, unlike a missing one, which
        // gives the 500 above.
        reply.status = configured.value("status", 200L);
        if (configured.contains("body")) {
            reply.headers = {{"Content-Type", "application/json"}};
            reply.body = configured["body"].dump();
        }
        return reply;
    }

    // Members are destroyed in reverse order, so the session and the server go first, while the
    // mutex and answers the handler uses, and the directory holding the authority's file, still
    // exist.
    test::TestCertificateAuthority authority_;
    test::TemporaryDirectory directory_;
    std::mutex mutex_;
    nlohmann::json tokenAnswer_;
    nlohmann::json uploadAnswer_;
    std::unique_ptr<test::TestHttpsServer> server_;
    std::shared_ptr<CurlHttpSession> session_;
};

// Builds the stored form through SessionRecord itself, so the keyring is seeded with what the
// panel's own code would write. Fields the example leaves out become empty strings, and nullopt
// means the record could not be serialized.
std::optional<std::string> serializedSession(const nlohmann::json& session) {
    SessionRecord record;
    record.refreshToken = session.value("refreshToken", "");
    record.tokenEndpoint = session.value("tokenEndpoint", "");
    record.clientId = session.value("clientId", "");
    auto text = record.serialize();
    if (!text) return std::nullopt;
    // Copied into a string because the view points into text, which ends with this function.
    return std::string(text->view());
}

// Reads the keyring through a store of its own, so it sees what was really saved and not what the
// panel holds in memory. The result has the shape of an example's "storedSession": null when there
// is no item, otherwise an object with three fields.
nlohmann::json storedSession() {
    LibsecretStore store;
    const auto bytes = store.copyItem();
    if (!bytes) return nullptr;
    const auto record = SessionRecord::parse(bytes->view());
    // A string equals neither null nor an object, so an item that does not parse fails both kinds
    // of expectation.
    if (!record) return "<unreadable>";
    return {{"refreshToken", std::string(record->refreshToken.view())},
            {"tokenEndpoint", record->tokenEndpoint},
            {"clientId", record->clientId}};
}

// Whether `actual` is `documented` with each "<seconds>" standing for the
// import's time prefix, a run of digits.
bool matchesDocumented(std::string_view actual, std::string_view documented) {
    // Works through one placeholder per call and recurses on the rest. For "1700000000-a.bin"
    // against "<seconds>-a.bin" the placeholder is at 0, ten digits are skipped, and "-a.bin" is
    // then compared with "-a.bin".
    constexpr std::string_view placeholder = "<seconds>";
    const auto at = documented.find(placeholder);
    if (at == std::string_view::npos) return actual == documented;
    // If the actual text is shorter than the prefix, substr returns what there is and the
    // comparison fails, so the digit scan below always starts within the text.
    if (actual.substr(0, at) != documented.substr(0, at)) return false;
    std::size_t digits = at;
    while (digits < actual.size() && actual[digits] >= '0' && actual[digits] <= '9') ++digits;
    // At least one digit is required. The scan takes all the digits it finds, so the documented
    // text must not continue with a digit right after the placeholder.
    if (digits == at) return false;
    return matchesDocumented(actual.substr(digits), documented.substr(at + placeholder.size()));
}

// The import folder's files as name -> Base64 of their bytes.
std::map<std::string, std::string> importedContents() {
    std::map<std::string, std::string> files;
    // With the error code, a folder that does not exist gives an empty map instead of an
    // exception, which is the normal state when nothing was imported.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(importFolder(), error))
        files[entry.path().filename().string()] = base64Encode(test::readFile(entry.path()));
    return files;
}

// A panel of the build's own settings reaches the example servers for every host.
class PanelOnBuildHosts : public testing::Test {
  protected:
    // One server serves a whole suite. Its request log keeps growing from test to test, so each
    // test notes the count at its start and looks only at what came later.
    static void SetUpTestSuite() { servers_ = std::make_unique<ExampleServers>(); }
    static void TearDownTestSuite() { servers_.reset(); }
    void SetUp() override {
        // The file checks demand an exact set of files, so leftovers from an earlier test would
        // fail them. A folder that is not there is no error.
        std::filesystem::remove_all(importFolder());
        (void)LibsecretStore().deleteItem();
    }
    // Runs after a failed assertion too, so a session saved by one test does not outlive it.
    void TearDown() override { (void)LibsecretStore().deleteItem(); }

    static inline std::unique_ptr<ExampleServers> servers_;
};

// The parameter is one whole example object: "posts" and "answers" must be present, while "given"
// and "then" may be left out.
class DocumentedExample : public PanelOnBuildHosts,
                          public testing::WithParamInterface<nlohmann::json> {};

// The keyring and the servers are prepared before the panel exists, so it meets them from its
// first moment. The bodies are then posted in order, the answers awaited, and each effect checked
// only if the example's "then" names it.
TEST_P(DocumentedExample, is_what_the_panel_does) {
    const nlohmann::json& example = GetParam();
    const auto given = example.value("given", nlohmann::json::object());
    const auto then = example.value("then", nlohmann::json::object());
    // Read without a default, so an example that expects no answer must still say so with an empty
    // array.
    const auto& expected = example["answers"];

    // A null session is treated like a missing one: the panel starts signed out, as SetUp left it.
    if (given.contains("storedSession") && !given["storedSession"].is_null()) {
        const auto bytes = serializedSession(given["storedSession"]);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(LibsecretStore().addItem(*bytes));
    }
    servers_->configure(given);
    // Counted before the panel is created, so requests it makes while loading are included in the
    // checks.
    const auto requestsBefore = servers_->server().requests().size();

    std::shared_ptr<RecordingDesktop> desktop;
    PanelOptions options;
    options.settings = Settings::build();
    options.pageHtml = kRecordingPage;
    options.adjustServices = [&](PlatformServices& services) {
        // The real desktop has to be wrapped before the next line replaces it in the services. The
        // variable outside the lambda keeps the recorder within the test's reach.
        desktop = std::make_shared<RecordingDesktop>(services.desktop);
        services.desktop = desktop;
        services.secretStore = std::make_shared<LibsecretStore>();
        services.httpSession = servers_->session();
        // Without a documented clock the panel keeps its own, and the example has to write
        // "<seconds>" where the time shows up.
        if (given.contains("clock"))
            services.clock = std::make_shared<FixedClock>(given["clock"].get<double>());
    };
    Panel panel(std::move(options));
    ASSERT_TRUE(panel.waitUntilLoaded());

    // The JSON text doubles as a JavaScript literal, and post() in the page turns its media
    // members into bytes. Success here means only that the call ran; the panel's answers arrive
    // later.
    for (const auto& body : example["posts"])
        ASSERT_TRUE(panel.evaluate("post(" + body.dump() + ")")) << body.dump();

    const auto expectedOpened = then.value("opened", nlohmann::json::array());
    if (!expected.empty()) {
        // Waiting for at least the expected number ends the wait early; the exact comparison
        // further down is what catches surplus answers.
        ASSERT_TRUE(panel.waitFor("answers.length >= " + std::to_string(expected.size())));
    }
    if (!expectedOpened.empty()) {
        ASSERT_TRUE(
            runMainLoopUntil([&] { return desktop->opened().size() >= expectedOpened.size(); }));
    }
    // Long enough for an answer or a link that should not come to show up.
    runMainLoopFor(500ms);

    const auto answers = panel.evaluate("answers");
    ASSERT_TRUE(answers) << answers.error;
    // Compares names, arguments, count and order in one go, since each entry is the function's
    // name followed by its arguments.
    EXPECT_EQ(*answers.value, expected);

    // An empty "opened" array asserts that no link was opened, while a missing key checks nothing.
    // The keys below follow the same rule.
    if (then.contains("opened")) {
        EXPECT_EQ(nlohmann::json(desktop->opened()), expectedOpened);
    }

    if (then.contains("files")) {
        auto files = importedContents();
        for (const auto& [documented, content] : then["files"].items()) {
            auto match = std::find_if(files.begin(), files.end(), [&](const auto& file) {
                return matchesDocumented(file.first, documented);
            });
            // Must be fatal, because the next lines dereference the match.
            ASSERT_NE(match, files.end()) << "no file named like " << documented;
            EXPECT_EQ(match->second, content.get<std::string>()) << match->first;
            // Removing the match keeps one file from satisfying two documented names and leaves
            // only undocumented files for the check after the loop.
            files.erase(match);
        }
        EXPECT_TRUE(files.empty())
            << "files beyond the documented ones: " << nlohmann::json(files).dump();
    }
    if (then.contains("tray")) {
        EXPECT_TRUE(matchesDocumented(panel.trayCaption(), then["tray"].get<std::string>()))
            << panel.trayCaption();
    }

    const auto requests = servers_->server().requests();
    std::vector<test::ReceivedRequest> made(requests.begin() + static_cast<long>(requestsBefore),
                                            requests.end());
    // Both this check and the one for "grant" require exactly one request, so an example can
    // describe a single exchange with the servers.
    if (then.contains("received")) {
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].method, then["received"]["method"].get<std::string>());
        EXPECT_EQ(made[0].header("Content-Type").value_or("<none>"),
                  then["received"]["contentType"].get<std::string>());
        // Compared as Base64 because a JSON string cannot hold arbitrary bytes.
        EXPECT_EQ(base64Encode(made[0].body), then["received"]["body"].get<std::string>());
    }
    if (then.contains("grant")) {
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].target, VendorServer::kTokenPath);
        EXPECT_EQ(made[0].body, then["grant"].get<std::string>());
    }
    // Examples that name no server contact make none.
    if (!given.contains("uploadServer") && !given.contains("tokenEndpoint")) {
        EXPECT_TRUE(made.empty()) << made.size() << " requests reached the network";
    }

    if (then.contains("storedSession")) {
        EXPECT_EQ(storedSession(), then["storedSession"]);
    }
}

// "import-media: a name with a colon..." -> example4_import_media_a_name_with
std::string exampleName(const testing::TestParamInfo<nlohmann::json>& example) {
    // GoogleTest needs unique names made of letters, digits and underscores. The index makes the
    // name unique even when two titles are equal or are cut to the same text.
    std::string name = "example" + std::to_string(example.index) + "_";
    const std::string text = example.param.value("example", "");
    for (std::size_t i = 0; i < text.size() && name.size() < 48; ++i) {
        // Passing a negative char to isalnum is undefined, and the bytes of non-ASCII text can be
        // negative.
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c))
            name += static_cast<char>(c);
        else if (name.back() != '_')
            name += '_';
    }
    return name;
}

// The document is read when GoogleTest registers its tests, so adding a block adds a test without
// recompiling. Moving a block changes the index in its name.
INSTANTIATE_TEST_SUITE_P(PageProtocol, DocumentedExample, testing::ValuesIn(documentedExamples()),
                         exampleName);

// A page written on the shipped library, as a vendor's developer would write it.
constexpr const char* kLibraryPageScript = R"html(
<script type="module">
import { importMedia, uploadPut, auth, QuilloraError } from "./quillora-bridge.js";
window.roundTrip = async (uploadURL, tokenEndpoint) => {
  const bytes = new Uint8Array(3 * 1024 * 1024 + 7);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + 7) & 255;
  const result = {};
  result.imported = await importMedia("round trip.bin", bytes);
  result.refused = await importMedia("a:b.bin", bytes);
  result.upload = await uploadPut(uploadURL, "application/octet-stream", bytes);
  result.uploadElsewhere = await uploadPut("http://" + new URL(uploadURL).host + "/x", "", bytes);
  try {
    await auth.save({ refreshToken: "rt-library", tokenEndpoint: "http://" + new URL(tokenEndpoint).host + "/t" });
    result.badSave = "saved";
  } catch (error) {
    result.badSave = { isQuilloraError: error instanceof QuilloraError, code: error.code, message: error.message };
  }
  await auth.save({ refreshToken: "rt-library", tokenEndpoint, clientId: "panel" });
  result.refreshed = await auth.refresh();
  await auth.signOut();
  result.afterSignOut = await auth.refresh();
  return result;
};
window.ready = true;
</script>)html";

using LibraryPage = PanelOnBuildHosts;

// Runs the page's roundTrip() once and then compares three records of it: the results the library
// gave the page, the files and keyring on this machine, and the requests the server received.
TEST_F(LibraryPage, imports_uploads_saves_refreshes_and_signs_out_against_the_servers) {
    servers_->configure({{"tokenEndpoint",
                          {{"status", 200},
                           {"body",
                            {{"access_token", "at-library"},
                             {"expires_in", 60},
                             {"refresh_token", "rt-library-2"}}}}},
                         {"uploadServer", {{"status", 200}}}});
    const auto requestsBefore = servers_->server().requests().size();

    PanelOptions options;
    options.settings = Settings::build();
    // The import map has to precede the module script, because the browser must know the mapping
    // before it resolves the script's import.
    options.pageHtml = "<!doctype html><meta charset=utf-8><title>library page</title>" +
                       test::readFile(kBridgeImportMap) + kLibraryPageScript;
    options.adjustServices = [&](PlatformServices& services) {
        services.secretStore = std::make_shared<LibsecretStore>();
        services.httpSession = servers_->session();
        services.clock = std::make_shared<FixedClock>(1700000000.5);
    };
    Panel panel(std::move(options));
    ASSERT_TRUE(panel.waitUntilLoaded());
    // The script sets this flag in its last statement, so roundTrip() is defined and the library
    // import has succeeded by then.
    ASSERT_TRUE(panel.waitFor("window.ready === true"));

    const std::string uploadURL = "https://" + Settings::build().uploadStorageHost + "/media/round";
    const std::string tokenEndpoint =
        "https://" + Settings::build().vendorAuthHost + VendorServer::kTokenPath;
    // The trailing "true" gives evaluate() a plain value instead of a promise. The outcome is left
    // in window.result, and a rejection is stored there too, so the wait ends and the checks show
    // the error.
    ASSERT_TRUE(panel.evaluate("roundTrip(" + nlohmann::json(uploadURL).dump() + ", " +
                               nlohmann::json(tokenEndpoint).dump() +
                               ").then((r) => { window.result = r; },"
                               " (e) => { window.result = {failed: String(e)}; }), true"));
    ASSERT_TRUE(panel.waitFor("window.result !== undefined", ::quillora::test::kPatience));
    const auto result = panel.evaluate("result");
    ASSERT_TRUE(result) << result.error;
    const auto& r = *result.value;

    EXPECT_EQ(r["imported"], true);
    EXPECT_EQ(r["refused"], false);
    EXPECT_EQ(r["upload"], nlohmann::json({{"ok", true}, {"status", 200}}));
    // A plain http address on the same host yields a failed result with status 0 instead of an
    // exception, and the request count below shows that nothing was sent.
    EXPECT_EQ(r["uploadElsewhere"], nlohmann::json({{"ok", false}, {"status", 0}}));
    EXPECT_EQ(r["badSave"], nlohmann::json({{"isQuilloraError", true},
                                            {"code", "panel"},
                                            {"message", "Invalid auth save payload"}}));
    // The fixed time plus the token's 60 seconds is 1700000060.5, which is 1700000060500 in
    // milliseconds.
    EXPECT_EQ(r["refreshed"],
              nlohmann::json({{"accessToken", "at-library"}, {"expiresAt", 1700000060500LL}}));
    EXPECT_EQ(r["afterSignOut"], nullptr);
    EXPECT_EQ(storedSession(), nullptr);

    // The same bytes reached the disk and the storage.
    const std::string expectedBytes = patternBytes(3 * 1024 * 1024 + 7);
    const auto files = importedContents();
    // A single file also proves that the refused name "a:b.bin" left nothing on disk.
    ASSERT_EQ(files.size(), 1u);
    // The prefix is the clock's whole seconds; the half second is dropped.
    EXPECT_EQ(files.begin()->first, "1700000000-round trip.bin");
    EXPECT_EQ(files.begin()->second, base64Encode(expectedBytes));

    const auto requests = servers_->server().requests();
    std::vector<test::ReceivedRequest> made(requests.begin() + static_cast<long>(requestsBefore),
                                            requests.end());
    // Only the upload and the first refresh reach the network, in the order the page awaited them.
    // The http upload, the rejected save and the refresh after signing out add no request.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].method, "PUT");
    EXPECT_EQ(made[0].target, "/media/round");
    // Comparing digests keeps a failure message short for a body of three megabytes.
    EXPECT_EQ(sha256Hex(made[0].body), sha256Hex(expectedBytes));
    EXPECT_EQ(made[1].target, VendorServer::kTokenPath);
    // The grant carries the token the page saved, "rt-library"; "rt-library-2" arrives only in the
    // reply to this request.
    EXPECT_EQ(made[1].body, "client_id=panel&grant_type=refresh_token&refresh_token=rt-library");
}

}  // namespace
}  // namespace quillora::e2e

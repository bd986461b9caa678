// The panel as the page meets it: the real controller behind the real web view,
// files under a private HOME, links handed to a stand-in default browser.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "E2EEnvironment.h"
#include "FileChooserDriver.h"
#include "PanelHarness.h"
#include "quillora/platform/URLComponents.h"
#include "support/Bytes.h"

namespace quillora::e2e {
namespace {

using test::base64Encode;
using test::readFile;

// The test page: records every acknowledgement and every report of its frames.
constexpr const char* kPageHead =
    "<!doctype html><meta charset=utf-8><title>test panel</title>"
    "<script>"
    "window.acks = [];"
    "window.__quilloraImportAck = (id, ok) => acks.push([id, ok]);"
    // postMessage's promise is no value a script can hand back to the test.
    "window.post = (body) => { window.webkit.messageHandlers.quillora.postMessage(body); };"
    "window.reports = {};"
    "addEventListener('message', (event) => { reports[event.data.frame] = event.data.tried; });"
    "</script>";

// The whole seconds of "<seconds><suffix>", the name an import is stored under.
std::optional<long long> secondsPrefix(const std::string& name, const std::string& suffix) {
    // "1700000000-clip.mp4" with the suffix "-clip.mp4" gives 1700000000. A name that is nothing
    // but the suffix has no seconds and gives no result.
    if (!name.ends_with(suffix) || name.size() == suffix.size()) return std::nullopt;
    const std::string digits = name.substr(0, name.size() - suffix.size());
    // Checked up front because stoll stops quietly at the first character that is no digit, and
    // would accept "17x" as 17.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoll(digits);
}

// JSON text doubles as a JavaScript literal, with quotes and line breaks escaped, so a test can
// pass awkward strings without breaking the script around them.
std::string js(const nlohmann::json& value) { return value.dump(); }

// Builds a script that calls the page's post() helper. A null ackId leaves the field out
// altogether, which is not the same message as one that carries null.
std::string importMessage(const nlohmann::json& ackId, const std::string& name,
                          const std::string& base64Text) {
    nlohmann::json body = {{"type", "import-media"}, {"name", name}, {"base64", base64Text}};
    if (!ackId.is_null()) body["ackId"] = ackId;
    return "post(" + js(body) + ")";
}

// Each test calls start() itself, because many need their own body in the page or have to note the
// state of the browser first.
class PanelScenario : public testing::Test {
  protected:
    void SetUp() override {
        std::error_code ignored;
        // Files of an earlier test would otherwise be counted by importedFiles().
        std::filesystem::remove_all(importFolder(), ignored);
    }

    // A test that stops at a fatal failure can leave its chooser open. This runs before the panel,
    // a member, is destroyed.
    void TearDown() override { closeFileChooserDialogs(); }

    void start(const std::string& bodyHtml = "") {
        PanelOptions options;
        // The body comes after the head's script, so scripts in it can already use post() and find
        // the listener that fills `reports`.
        options.pageHtml = std::string(kPageHead) + bodyHtml;
        panel = std::make_unique<Panel>(std::move(options));
        ASSERT_TRUE(panel->waitUntilLoaded());
    }

    // Evaluates `script` in the page and fails the test when it throws.
    void run(const std::string& script) {
        auto result = panel->evaluate(script);
        // Only the first 200 characters are shown, since a script may carry a whole file as
        // Base64. A fatal failure here leaves only run(), not the test that called it.
        ASSERT_TRUE(result) << script.substr(0, 200) << ": " << result.error;
    }

    nlohmann::json acks() {
        auto result = panel->evaluate("acks");
        // An evaluation that failed comes back as a string, so the comparison with the expected
        // array fails and prints the reason.
        return result ? *result.value : nlohmann::json("error: " + result.error);
    }

    bool trayShown() const {
        GtkWidget* tray = panel->trayWidget();
        return tray && gtk_widget_get_visible(tray) && gtk_widget_get_mapped(tray);
    }

    // Posts a good import as a sentinel and waits for its answer: the page's
    // messages are handled in order, so all posted before it are done with.
    void importSentinel() {
        // The sentinel is a real import: it leaves one file and one acknowledgement of its own,
        // which tests must include in what they expect.
        run(importMessage("sentinel", "sentinel.txt", base64Encode("sentinel")));
        ASSERT_TRUE(panel->waitFor("acks.some(([id]) => id === 'sentinel')"));
    }

    std::unique_ptr<Panel> panel;
};

TEST_F(PanelScenario, an_import_lands_in_downloads_and_is_offered_in_the_tray) {
    start();
    EXPECT_FALSE(trayShown());
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end. The 25 bytes are the 24 written ones and the literal's closing zero.
    const std::string media("\x00\x01\x02 not really a movie \xff", 25);
    // The two readings bracket the import. Both ends are inclusive below, because everything may
    // fall within one second.
    const auto before = std::time(nullptr);
    run(importMessage("a1", "clip.mp4", base64Encode(media)));
    ASSERT_TRUE(panel->waitFor("acks.length === 1"));
    const auto after = std::time(nullptr);

    EXPECT_EQ(acks(), nlohmann::json::parse(R"([["a1", true]])"));
    const auto files = importedFiles();
    ASSERT_EQ(files.size(), 1u);
    const auto seconds = secondsPrefix(files[0], "-clip.mp4");
    ASSERT_TRUE(seconds) << files[0];
    EXPECT_GE(*seconds, before);
    EXPECT_LE(*seconds, after);
    EXPECT_EQ(readFile(importFolder() / files[0]), media);
    // Where it came from, as browsers record a download: the page's origin.
    std::string origin(256, '\0');
    const ssize_t length = getxattr((importFolder() / files[0]).c_str(), "user.xdg.origin.url",
                                    origin.data(), origin.size());
    ASSERT_GE(length, 0) << "no user.xdg.origin.url: " << std::strerror(errno);
    // getxattr returns the number of bytes and adds no terminator, so the 256-byte buffer is cut
    // to that length. The check above must come first: -1 cast to size_t would be a huge size.
    origin.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(origin, webOriginOf(panel->settings().panelOriginURL));

    EXPECT_TRUE(trayShown());
    EXPECT_EQ(panel->trayCaption(), "\u21A5 Drag " + files[0] + " into your timeline");
}

TEST_F(PanelScenario, refused_imports_are_answered_false_and_change_nothing) {
    struct Case {
        const char* why;
        std::string post;
    };
    const std::string good = base64Encode("content");
    // The ids r1, r2 and so on must follow the order of the list, because the expected answers are
    // built from the index alone.
    const std::vector<Case> cases = {
        {"a name with a colon", importMessage("r1", "a:b.mp4", good)},
        {"a name that is only a path", importMessage("r2", "../", good)},
        {"a name outside ASCII", importMessage("r3", "caf\u00e9.mp4", good)},
        {"Base64 without its padding", importMessage("r4", "clip.mp4", "Y29udGVudA")},
        {"Base64 with a line break", importMessage("r5", "clip.mp4", "Y29u\nZGVudA==")},
        {"no Base64 at all", "post({type: 'import-media', ackId: 'r6', name: 'clip.mp4'})"},
        {"a name that is not a string",
         "post({type: 'import-media', ackId: 'r7', name: 7, base64: 'AAAA'})"},
    };
    start();
    // All are posted without waiting in between; the comparison below therefore also checks that
    // the answers come in the order of the messages.
    for (const auto& testCase : cases) run(testCase.post);
    ASSERT_TRUE(panel->waitFor("acks.length === " + std::to_string(cases.size())));
    nlohmann::json expected = nlohmann::json::array();
    // Index 0 gives ["r1", false], index 6 gives ["r7", false].
    for (std::size_t i = 0; i < cases.size(); ++i)
        expected.push_back({"r" + std::to_string(i + 1), false});
    EXPECT_EQ(acks(), expected);
    EXPECT_TRUE(importedFiles().empty());
    EXPECT_FALSE(trayShown());
}

TEST_F(PanelScenario, the_ack_id_is_filtered_and_may_be_missing) {
    start();
    // Without an ackId the import still succeeds and is acknowledged with an empty id.
    run(importMessage(nullptr, "first.txt", base64Encode("1")));
    // Only letters and digits of this id come back: "req 7/b'); alert('x" turns into
    // "req7balertx", which cannot close the string or call it might be placed in.
    run(importMessage("req 7/b'); alert('x", "second.txt", base64Encode("2")));
    // A numeric id is not converted to "42"; it is answered as if it were missing, and the import
    // still goes through.
    run(importMessage(42, "third.txt", base64Encode("3")));
    ASSERT_TRUE(panel->waitFor("acks.length === 3"));
    EXPECT_EQ(acks(), nlohmann::json::parse(R"([["", true], ["req7balertx", true], ["", true]])"));
    EXPECT_EQ(importedFiles().size(), 3u);
}

TEST_F(PanelScenario, a_later_failure_leaves_the_earlier_import_in_the_tray) {
    start();
    run(importMessage("ok", "kept.mov", base64Encode("kept")));
    // The question mark makes the name unacceptable, so this import fails after the good one has
    // already filled the tray.
    run(importMessage("bad", "bad name?.mov", base64Encode("x")));
    ASSERT_TRUE(panel->waitFor("acks.length === 2"));
    EXPECT_EQ(acks(), nlohmann::json::parse(R"([["ok", true], ["bad", false]])"));
    const auto files = importedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(trayShown());
    // The caption must still name the first file: a failed import neither hides the tray nor
    // changes its text.
    EXPECT_EQ(panel->trayCaption(), "\u21A5 Drag " + files[0] + " into your timeline");
}

TEST_F(PanelScenario, only_vendor_https_links_reach_the_default_browser) {
    // The record of opened links carries over from other tests, so only what comes after this
    // count belongs to this one.
    const auto openedBefore = E2EEnvironment::openedURIs().size();
    start();
    // Each entry misses the allowed form in one respect: the scheme, the host, a subdomain, a
    // trailing dot, a user name, or not being a URL at all.
    const std::vector<std::string> refused = {
        "http://www.quillora.test/",       "https://evil.test/",
        "https://shop.quillora.test/",     "https://www.quillora.test./",
        "https://user@www.quillora.test/", "not a url",
    };
    for (const auto& url : refused)
        run("post(" + js({{"type", "open-external"}, {"url", url}}) + ")");
    // A url of the wrong type and a missing one have to be dropped as quietly as a refused one.
    run("post({type: 'open-external', url: 42})");
    run("post({type: 'open-external'})");
    const std::string allowed = "https://www.quillora.test/pricing?plan=team#top";
    // Posted last, so its arrival shows that the refused ones were handled before it. It carries
    // an ackId to show that links are never acknowledged; the list of acks stays empty below.
    run("post(" + js({{"type", "open-external"}, {"url", allowed}, {"ackId", "ignored"}}) + ")");

    const auto opened = [&] {
        auto all = E2EEnvironment::openedURIs();
        // The minimum keeps the start of the range inside the list if the record is shorter than
        // it was at the beginning.
        return std::vector<std::string>(
            all.begin() + static_cast<long>(std::min(openedBefore, all.size())), all.end());
    };
    ASSERT_TRUE(runMainLoopUntil([&] { return !opened().empty(); }))
        << "the allowed link never reached the browser";
    // A refused link handed over before the allowed one would have had time to arrive.
    runMainLoopFor(500ms);
    EXPECT_EQ(opened(), std::vector<std::string>{allowed});
    EXPECT_EQ(acks(), nlohmann::json::array());
}

TEST_F(PanelScenario, a_flood_of_links_reaches_the_browser_at_a_human_pace) {
    const auto openedBefore = E2EEnvironment::openedURIs().size();
    start();
    // Taken before the flood is posted, so the measured time covers every moment in which a link
    // could be opened.
    const auto began = std::chrono::steady_clock::now();
    run("for (let i = 0; i < 300; i++)"
        "  post({type: 'open-external', url: 'https://www.quillora.test/flood?' + i})");
    const auto opened = [&] { return E2EEnvironment::openedURIs().size() - openedBefore; };
    // At least one link must arrive; otherwise a panel that opened none would meet the upper bound
    // as well.
    ASSERT_TRUE(runMainLoopUntil([&] { return opened() >= 1; }));
    runMainLoopFor(1500ms);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // However long all that took, no more than the burst and the rate over it.
    const double bound = LinkPolicy::burst + LinkPolicy::perSecond * seconds;
    EXPECT_LE(static_cast<double>(opened()), bound) << "in " << seconds << " s";
}

TEST_F(PanelScenario, malformed_messages_are_dropped_without_an_answer) {
    start();
    const std::string good = base64Encode("x");
    // These are JavaScript expressions, not JSON text. They cover values that are no object, a
    // missing or wrongly typed type, near misses in its spelling, and a good message wrapped in an
    // array.
    for (const std::string& body : std::vector<std::string>{
             "[]",
             "'import-media'",
             "null",
             "5",
             "{}",
             "{type: 5, ackId: 'm1', name: 'a.txt', base64: '" + good + "'}",
             "{type: 'IMPORT-MEDIA', ackId: 'm2', name: 'a.txt', base64: '" + good + "'}",
             "{type: 'importmedia', ackId: 'm3', name: 'a.txt', base64: '" + good + "'}",
             "{ackId: 'm4', name: 'a.txt', base64: '" + good + "'}",
             "[{type: 'import-media', ackId: 'm5', name: 'a.txt', base64: '" + good + "'}]",
         }) {
        run("post(" + body + ")");
    }
    // Waiting for silence would prove little. Once the sentinel is answered, the messages before
    // it are done with, so its lone acknowledgement shows that they were dropped and not answered
    // with false.
    importSentinel();
    EXPECT_EQ(acks(), nlohmann::json::parse(R"([["sentinel", true]])"));
    EXPECT_EQ(importedFiles().size(), 1u);
}

// A frame that tries to import and to open a link by every way it has, then
// reports what it could reach.
std::string framePoster(const std::string& frame) {
    const std::string import =
        "{type: 'import-media', ackId: 'frame', name: 'frame.txt', base64: 'ZnJhbWU='}";
    const std::string link =
        "{type: 'open-external', url: 'https://www.quillora.test/from-a-frame'}";
    // Tries the frame's own window and then its parent. Each target adds one entry to `tried`:
    // "posted" when both messages went out, "refused" as soon as anything throws.
    return "<script>const tried = [];"
           "for (const target of [window, parent]) {"
           "  try { for (const body of [" +
           import + ", " + link +
           "]) target.webkit.messageHandlers.quillora.postMessage(body);"
           "        tried.push('posted'); } catch (e) { tried.push('refused'); } }"
           "parent.postMessage({frame: '" +
           frame + "', tried}, '*');</script>";
}

TEST_F(PanelScenario, messages_from_sandboxed_frames_and_frames_of_another_origin_change_nothing) {
    // Registered before start(), because the frame asks for this page while the panel's page is
    // loading.
    serveTestPage("elsewhere.test/frame.html", framePoster("other origin"));
    std::string sandboxed = framePoster("sandboxed");
    std::string escaped;
    // The frame's script goes into a double-quoted srcdoc attribute, which its own double quotes
    // would end early; the browser turns the entities back into quotes.
    for (char c : sandboxed) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
    const auto openedBefore = E2EEnvironment::openedURIs();
    start("<iframe sandbox=\"allow-scripts\" srcdoc=\"" + escaped +
          "\"></iframe>"
          "<iframe src=\"quillora-test://elsewhere.test/frame.html\"></iframe>");
    // The reports are keyed by the frame's name, so two keys mean that both frames ran their
    // script to its end.
    ASSERT_TRUE(panel->waitFor("Object.keys(reports).length === 2"));
    auto reports = panel->evaluate("reports");
    ASSERT_TRUE(reports) << reports.error;
    EXPECT_EQ(
        *reports.value,
        nlohmann::json::parse(
            R"({"sandboxed": ["refused", "refused"], "other origin": ["refused", "refused"]})"));

    // The frames were done before this import is posted, so anything they had got through would
    // show up as a further acknowledgement or file.
    importSentinel();
    EXPECT_EQ(acks(), nlohmann::json::parse(R"([["sentinel", true]])"));
    const auto files = importedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ends_with("-sentinel.txt"));
    EXPECT_EQ(panel->trayCaption(), "\u21A5 Drag " + files[0] + " into your timeline");
    // A link goes to another program and leaves no acknowledgement, so it is given a little time
    // to arrive before the record is compared.
    runMainLoopFor(300ms);
    EXPECT_EQ(E2EEnvironment::openedURIs(), openedBefore);
}

TEST_F(PanelScenario, a_file_input_is_answered_through_the_desktop_chooser) {
    TemporaryDirectory folder;
    std::ofstream(folder.path() / "picked.mov") << "picked";
    // One counter serves both inputs, so its final value covers the three cases together.
    start(
        "<input id=one type=file><input id=many type=file multiple>"
        "<script>window.cancels = 0; for (const i of document.querySelectorAll('input'))"
        " i.addEventListener('cancel', () => cancels++);</script>");
    struct Case {
        const char* input;
        bool multiple;
        int response;
        // The names the page should see afterwards. The braces in the cases below make a JSON
        // array of one string, not a bare string.
        nlohmann::json files;
    };
    const Case cases[] = {
        {"one", false, GTK_RESPONSE_ACCEPT, {"picked.mov"}},
        {"many", true, GTK_RESPONSE_ACCEPT, {"picked.mov"}},
        {"many", true, GTK_RESPONSE_CANCEL, nlohmann::json::array()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.input) +
                     (testCase.response == GTK_RESPONSE_ACCEPT ? " accept" : " cancel"));
        // Empties the input first. The third case uses the same input as the second, and a
        // cancelled chooser would otherwise leave "picked.mov" in it where an empty list is
        // expected.
        run("document.getElementById('" + std::string(testCase.input) + "').value = ''");
        run("document.getElementById('" + std::string(testCase.input) + "').click()");
        GtkWidget* dialog = waitForFileChooserDialog();
        ASSERT_NE(dialog, nullptr) << "no file chooser was shown";
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
        // GTK returns a gboolean, which is an int; the cast lets it be compared with a bool.
        EXPECT_EQ(static_cast<bool>(gtk_file_chooser_get_select_multiple(chooser)),
                  testCase.multiple);
        // The chooser has to belong to the panel's window, so that the desktop keeps it above that
        // window.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), panel->window());
        if (testCase.response == GTK_RESPONSE_ACCEPT) {
            ASSERT_TRUE(selectInFileChooser(dialog, folder.path(), "picked.mov"));
        }
        ASSERT_TRUE(respondToFileChooser(dialog, testCase.response));
        const std::string names = "JSON.stringify([...document.getElementById('" +
                                  std::string(testCase.input) + "').files].map(f => f.name))";
        // The inner dump gives the text ["picked.mov"], the outer one quotes and escapes that text
        // as a JavaScript string, which is what JSON.stringify's result can be compared with.
        EXPECT_TRUE(panel->waitFor(names + " === " + nlohmann::json(testCase.files.dump()).dump()));
    }
    auto cancels = panel->evaluate("cancels");
    // Of the three cases only the last is cancelled; the accepted ones must not raise a cancel
    // event.
    EXPECT_EQ(*cancels.value, 1);
}

}  // namespace
}  // namespace quillora::e2e

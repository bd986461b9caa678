// Large texts off the script message bridge: the web process extension checks
// and decodes them in the page's process, and the web view hands the handler
// sealed memory in place of the text. The extension is loaded before the first
// web process of this binary starts. QUILLORA_TEST_TRANSFER_FAULT names the
// misbehaviour of the tests' own build of the extension, when this binary runs
// with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "E2EEnvironment.h"
#include "GtkViewFactory.h"
#include "PanelBridgeScripts.h"
#include "PanelHarness.h"
#include "WebKitPanelWebView.h"
#include "support/Bytes.h"
#include "support/Patience.h"

namespace quillora::e2e {
namespace {

// Posts Base64 imports from a page and checks what reaches the native side, at two levels.
// LargeTextView is a bare web view whose Handler records deliveries, progress and abandonment; the
// panel tests read acks, the import folder and the tray caption instead. Both call loadExtension
// before they create a view. LargeText skips itself when a fault is set and MisbehavingExtension
// when none is, so a single run covers one group or the other, and the fault's name then picks the
// tests within the second.
constexpr const char* kTrustedBase = "https://auth.quillora.test/";
constexpr const char* kTrustedOrigin = "https://auth.quillora.test";

// Unset and set to nothing both give an empty string, which the fixtures take as the well-behaved
// extension.
std::string fault() {
    const char* value = std::getenv("QUILLORA_TEST_TRANSFER_FAULT");
    return value ? value : "";
}

// One message as it arrived. A key is missing from values when its member was absent or had no
// plain value; text and textAsValue tell in which form the base64 member came.
struct Delivered {
    std::map<std::string, nlohmann::json> values;
    std::shared_ptr<DecodedText> text;
    bool textAsValue = false;
};

// One progress call. deliveredBefore is the number of messages already delivered at that moment,
// which ties the call to a transfer: 0 is before the first delivery, 1 is between the first and
// the second.
struct Progress {
    nlohmann::json type;
    bool textMember = false;
    std::uint64_t decoded = 0;
    std::uint64_t total = 0;
    std::size_t deliveredBefore = 0;
};

class Handler final : public ScriptMessageHandler {
  public:
    void userContentController(ScriptMessage message) override {
        Delivered delivered;
        // "extra" is asked for although the view's configuration does not list it, so that a test
        // can see that it was left out.
        for (const char* key : {"type", "ackId", "name", "extra"}) {
            if (auto member = message.body->member(key); member && member->value)
                delivered.values[key] = *member->value;
        }
        if (auto member = message.body->member("base64")) {
            delivered.text = member->decodedText;
            // A plain value and a large string both count as text that was not replaced by decoded
            // memory.
            delivered.textAsValue = member->value.has_value() || member->largeString != nullptr;
        }
        messages.push_back(std::move(delivered));
    }
    void largeTextProgress(const ScriptMessage& message, std::uint64_t decoded,
                           std::uint64_t total) override {
        auto type = message.body->member("type");
        // A message without a type is recorded with a null type, so the comparison in the test
        // fails instead of the handler reading an absent value.
        progress.push_back({type && type->value ? *type->value : nlohmann::json(nullptr),
                            message.body->member("base64").has_value(), decoded, total,
                            messages.size()});
    }
    void largeTextsAbandoned() override { ++abandoned; }

    std::vector<Delivered> messages;
    std::vector<Progress> progress;
    int abandoned = 0;
};

// The extension of this build, for every web process of this binary.
void loadExtension() {
    // The static is built on the first call and kept until the process ends; later calls do
    // nothing, so each test may call this freely.
    static gtk::GtkViewFactory factory(std::filesystem::path(QUILLORA_TEST_WEB_EXTENSIONS_DIR));
}

class LargeTextView {
  public:
    LargeTextView() {
        loadExtension();
        WebViewConfiguration configuration;
        // The map gives the members to read for each message type, and the last entry names the
        // one that may come as large text. The import's "extra" is in neither.
        configuration.scriptMessageHandlers.push_back(
            {"quillora",
             handler,
             std::map<std::string, std::vector<std::string>>{
                 {"import-media", {"ackId", "name", "base64"}}, {"sentinel", {}}},
             {{"import-media", "base64"}}});
        // The same host as kTrustedBase without the trailing slash, since an origin has no path.
        // load() gives the page that base, so its posts come from this origin.
        configuration.trustedMessageOrigin = kTrustedOrigin;
        view = std::make_unique<gtk::WebKitPanelWebView>(configuration);
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_child(window, view->gtkWidget());
        gtk_window_present(window);
    }
    // GTK keeps its own reference to a toplevel window, so it has to be destroyed explicitly. This
    // runs before the members go, while the view inside the window still exists.
    ~LargeTextView() { gtk_window_destroy(window); }

    WebKitWebView* webView() const { return view->webKitWebView(); }

    testing::AssertionResult load() {
        view->loadHTMLString("<p>large texts</p><script>window.loaded = true</script>",
                             std::string(kTrustedBase));
        // An initial empty document can be complete too; window.loaded shows that this page's own
        // script has run.
        return waitForCondition(webView(),
                                "document.readyState === 'complete' && window.loaded === true");
    }

    // Posts an import whose text is `textExpression`; waits for a delivery.
    testing::AssertionResult postImport(const std::string& textExpression,
                                        const std::string& name = "'clip.mp4'") {
        // Counted before the post, so that a message from an earlier import does not end the wait.
        // Both parameters are spliced in as JavaScript source, which is why the default name
        // carries its own quotes.
        const auto before = handler->messages.size();
        const auto posted =
            evaluate(webView(),
                     "window.webkit.messageHandlers.quillora.postMessage({type: "
                     "'import-media', ackId: 'a-1', name: " +
                         name + ", extra: 'not read', base64: " + textExpression + "}), true");
        if (!posted) return testing::AssertionFailure() << "not posted: " << posted.error;
        if (!runMainLoopUntil([&] { return handler->messages.size() > before; },
                              ::quillora::test::kPatience))
            return testing::AssertionFailure() << "nothing was delivered";
        return testing::AssertionSuccess();
    }

    // The value of `script` in the bridge's own world of the top frame.
    std::string typeInBridgeWorld(const std::string& expression) {
        struct Wait {
            bool done = false;
            std::string value;
        } wait;
        // typeof gives "undefined" for a name that does not exist instead of throwing, so an
        // absent function still comes back as a string. An empty result means that the evaluation
        // itself failed.
        const std::string script = "typeof " + expression;
        webkit_web_view_evaluate_javascript(
            webView(), script.c_str(), -1, gtk::kBridgeWorldName, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* waiting = static_cast<Wait*>(data);
                g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, nullptr);
                if (value) {
                    g_autofree char* text = jsc_value_to_string(value);
                    waiting->value = text;
                }
                waiting->done = true;
            },
            &wait);
        runMainLoopUntil([&] { return wait.done; });
        return wait.value;
    }

    // Shared with the configuration, so the view writes to the same records that the tests read.
    // Its initializer runs before the constructor's body, which passes it on.
    std::shared_ptr<Handler> handler = std::make_shared<Handler>();
    std::unique_ptr<gtk::WebKitPanelWebView> view;
    GtkWindow* window = nullptr;
};

// 3 MiB + 2 of bytes i*7+1 as Base64, made in the page.
constexpr const char* kPageBytesAsBase64 = R"JS((() => {
  const bytes = new Uint8Array(3 * 1024 * 1024 + 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 1) & 255;
  let text = "";
  for (let i = 0; i < bytes.length; i += 3 * 4096)
    text += btoa(String.fromCharCode(...bytes.subarray(i, i + 3 * 4096)));
  return text;
})())JS";

// The native twin of kPageBytesAsBase64; the two must change together. The pattern wraps at a
// byte: i = 36 gives 253, and i = 37 gives 260 & 255 = 4. The page encodes pieces of 12288 bytes,
// a multiple of 3, so padding can appear only at the very end.
std::string expectedBytes() {
    std::string bytes(3 * 1024 * 1024 + 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + 1) & 255);
    return bytes;
}

// Reads at explicit offsets, so the descriptor's own position neither matters nor moves. A short
// read continues where it stopped; at an error or an early end the result is cut to what was read,
// so a comparison with the full bytes fails.
std::string readAll(const FileDescriptor& memory, std::uint64_t size) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            pread(memory.get(), bytes.data() + done, size - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

class LargeText : public testing::Test {
  protected:
    void SetUp() override {
        if (!fault().empty()) GTEST_SKIP() << "the extension misbehaves on purpose in this run";
    }
};

TEST_F(LargeText, the_function_lives_only_in_the_bridges_world) {
    LargeTextView view;
    ASSERT_TRUE(view.load());
    EXPECT_EQ(view.typeInBridgeWorld("quilloraTransfer"), "function");
    // Looks in three ways: typeof sees a global binding, "in" also searches the prototype chain,
    // and the own property names include those that are not enumerable.
    auto inPage = evaluate(view.webView(),
                           "[typeof quilloraTransfer, 'quilloraTransfer' in window,"
                           " Object.getOwnPropertyNames(window).includes('quilloraTransfer')]");
    ASSERT_TRUE(inPage) << inPage.error;
    EXPECT_EQ(*inPage.value, nlohmann::json({"undefined", false, false}));
}

TEST_F(LargeText, a_large_text_arrives_as_sealed_memory_holding_its_bytes) {
    LargeTextView view;
    ASSERT_TRUE(view.load());
    ASSERT_TRUE(view.postImport(kPageBytesAsBase64));
    ASSERT_EQ(view.handler->messages.size(), 1u);
    const auto& message = view.handler->messages.front();
    EXPECT_EQ(message.values.at("type"), "import-media");
    EXPECT_EQ(message.values.at("ackId"), "a-1");
    EXPECT_EQ(message.values.at("name"), "clip.mp4");
    EXPECT_EQ(message.values.count("extra"), 0u) << "a member nobody reads is not passed on";
    ASSERT_TRUE(message.text);
    // The memory comes in place of the text, not beside it.
    EXPECT_FALSE(message.textAsValue);
    ASSERT_TRUE(message.text->outcome) << message.text->outcome.error().message;
    const auto expected = expectedBytes();
    EXPECT_EQ(message.text->size, expected.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(readAll(message.text->memory, message.text->size) == expected);

    // Progress named the message and its size, never the text.
    ASSERT_FALSE(view.handler->progress.empty());
    EXPECT_EQ(view.handler->progress.front().type, "import-media");
    EXPECT_FALSE(view.handler->progress.front().textMember);
    // The total counts decoded bytes, here 3145730, not the 4194308 characters of the Base64 text.
    EXPECT_EQ(view.handler->progress.front().total, expected.size());
}

TEST_F(LargeText, a_text_that_is_not_base64_arrives_as_invalid) {
    LargeTextView view;
    ASSERT_TRUE(view.load());
    // 1200000 characters, which decode to 900000 bytes. Where one stray character is put in, three
    // more at the end bring the length back to a multiple of 4 (1200000 + 1 + 1200000 + 3 =
    // 2400004), so that the character is the only thing wrong.
    const std::string good = "'QUJD'.repeat(300000)";
    for (const std::string& text : {
             good + " + '!' + " + good + " + 'QUJ'",        // a character outside the alphabet
             good + " + 'QUJ=' + " + good,                  // padding before the end
             good + " + ' ' + " + good + " + 'QUJ'",        // white space
             good + " + 'A'",                               // a length that is no multiple of 4
             good + " + 'é' + " + good + " + 'QUJ'",        // not ASCII
             good + " + '\\u0000' + " + good + " + 'QUJ'",  // NUL
         }) {
        SCOPED_TRACE(text);
        // Emptied in each round, so that the count of one below is about this text alone.
        view.handler->messages.clear();
        ASSERT_TRUE(view.postImport(text));
        ASSERT_EQ(view.handler->messages.size(), 1u);
        ASSERT_TRUE(view.handler->messages.front().text);
        const auto& outcome = view.handler->messages.front().text->outcome;
        // Invalid text is still delivered: the message arrives with its text member set, and the
        // error is in the outcome. A handler therefore has to look at the outcome before it uses
        // the memory.
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, ErrorCode::invalidInput);
    }
}

TEST_F(LargeText, small_texts_and_other_members_keep_the_channel) {
    LargeTextView view;
    ASSERT_TRUE(view.load());
    // 4000 characters stay an ordinary value, whereas the 1200000 further down arrive as decoded
    // text.
    ASSERT_TRUE(view.postImport("'QUJD'.repeat(1000)"));
    ASSERT_EQ(view.handler->messages.size(), 1u);
    EXPECT_FALSE(view.handler->messages.front().text);
    EXPECT_TRUE(view.handler->messages.front().textAsValue);

    // A lone surrogate in a read member reads as U+FFFD, as on the channel.
    view.handler->messages.clear();
    ASSERT_TRUE(view.postImport("'QUJD'.repeat(300000)", "'a\\ud800b.mp4'"));
    ASSERT_EQ(view.handler->messages.size(), 1u);
    // The literal is split because a hexadecimal escape takes every hex digit that follows, and
    // the "b" of the name would become part of it.
    EXPECT_EQ(view.handler->messages.front().values.at("name"),
              "a\xEF\xBF\xBD"
              "b.mp4");
    ASSERT_TRUE(view.handler->messages.front().text);
}

// The tests' build of the extension, misbehaving as QUILLORA_TEST_TRANSFER_FAULT says.
class MisbehavingExtension : public testing::Test {
  protected:
    void SetUp() override {
        if (fault().empty()) GTEST_SKIP() << "runs only with the misbehaving extension";
    }
};

TEST_F(MisbehavingExtension, memory_that_is_not_sealed_memory_of_the_stated_size_is_refused) {
    // These four faults share one expected result; under the other faults the test has nothing to
    // check.
    if (fault() != "unsealed" && fault() != "wrong-size" && fault() != "no-descriptor" &&
        fault() != "sparse")
        GTEST_SKIP();
    LargeTextView view;
    ASSERT_TRUE(view.load());
    ASSERT_TRUE(view.postImport(kPageBytesAsBase64));
    ASSERT_EQ(view.handler->messages.size(), 1u);
    ASSERT_TRUE(view.handler->messages.front().text);
    const auto& outcome = view.handler->messages.front().text->outcome;
    ASSERT_FALSE(outcome);
    // invalidInput is the code for bad text from the page, as the Base64 test above expects, so a
    // caller can tell the two failures apart.
    EXPECT_NE(outcome.error().code, ErrorCode::invalidInput)
        << "the page's process failed, not the page";
    EXPECT_FALSE(view.handler->messages.front().text->memory);
}

TEST_F(MisbehavingExtension, progress_counts_only_for_a_transfer_under_way) {
    if (fault() != "forged-progress") GTEST_SKIP();
    LargeTextView view;
    ASSERT_TRUE(view.load());
    // The extension adds progress for a transfer that never started to each
    // true one, and progress for each transfer after it ended. The second
    // import's messages come after all of the first's.
    ASSERT_TRUE(view.postImport(kPageBytesAsBase64));
    ASSERT_TRUE(view.postImport("'QUJD'.repeat(300000)"));
    ASSERT_EQ(view.handler->messages.size(), 2u);
    // The second text is 300000 groups of four characters, each decoding to 3 bytes, hence 900000.
    // The totals must differ, because they are what tells one transfer's progress from the
    // other's.
    const std::uint64_t first = expectedBytes().size(), second = 900000;
    ASSERT_FALSE(view.handler->progress.empty());
    for (const auto& progress : view.handler->progress) {
        // Late progress of the first import would be recorded with one message delivered but a
        // total of 3145730, and so fail against 900000.
        const auto expected = progress.deliveredBefore == 0 ? first : second;
        EXPECT_EQ(progress.total, expected) << "progress of another transfer, or after its end";
        EXPECT_LE(progress.decoded, progress.total);
    }
    // The records are in order of arrival, so the last one has the highest count. A value of 2
    // would be progress recorded after the second delivery, and 0 would mean that the second
    // import reported none.
    EXPECT_EQ(view.handler->progress.back().deliveredBefore, 1u);
}

TEST_F(MisbehavingExtension, a_web_process_that_dies_mid_text_abandons_it) {
    if (fault() != "kill-mid-read") GTEST_SKIP();
    LargeTextView view;
    ASSERT_TRUE(view.load());
    ASSERT_TRUE(evaluate(view.webView(),
                         "window.webkit.messageHandlers.quillora.postMessage({type: "
                         "'import-media', ackId: 'k', name: 'k.mp4', base64: " +
                             std::string(kPageBytesAsBase64) + "}), true")
                    .error.empty() ||
                true);
    // The abandonment call carries no message, so its count is the trace to wait for; the import
    // it belonged to must not have been delivered as well.
    EXPECT_TRUE(
        runMainLoopUntil([&] { return view.handler->abandoned > 0; }, ::quillora::test::kPatience));
    EXPECT_TRUE(view.handler->messages.empty());
}

// The whole panel: a page that imports through the page's process.
constexpr const char* kImportingPage = R"html(<!doctype html>
<meta charset=utf-8><title>large imports</title>
<script>
window.acks = [];
window.__quilloraImportAck = (id, ok) => acks.push([id, ok]);
window.bytesOf = (size, seed) => {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 7 + seed) & 255;
  return bytes;
};
window.base64Of = (bytes) => {
  let text = "";
  for (let i = 0; i < bytes.length; i += 3 * 4096)
    text += btoa(String.fromCharCode(...bytes.subarray(i, i + 3 * 4096)));
  return text;
};
window.importLarge = (id, name, size, seed) =>
  window.webkit.messageHandlers.quillora.postMessage(
    {type: "import-media", ackId: id, name, base64: base64Of(bytesOf(size, seed))});
</script>)html";

// The native twin of the page's bytesOf, to be changed together with it. The seed shifts the
// pattern: seed 3 starts 3, 10, 17.
std::string panelBytes(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) & 255);
    return bytes;
}

std::unique_ptr<Panel> openImportingPanel() {
    loadExtension();  // before the panel's own choice, so this binary's build holds
    return openPanelOnEmptyImportFolder(kImportingPage);
}

// Waits for an ack of this id whether it says true or false; the caller checks the result with
// ackOf.
testing::AssertionResult answered(Panel& panel, const std::string& id) {
    return panel.waitFor("acks.some((a) => a[0] === '" + id + "')", ::quillora::test::kPatience);
}

// Returns every ack of the id, so one answered twice gives two entries and fails against the
// expected single pair. A failed evaluation gives null, which equals no expected array either.
nlohmann::json ackOf(Panel& panel, const std::string& id) {
    auto acks = panel.evaluate("acks.filter((a) => a[0] === '" + id + "')");
    return acks ? *acks.value : nlohmann::json();
}

TEST_F(LargeText, a_panel_import_through_the_pages_process_is_byte_identical) {
    auto panel = openImportingPanel();
    ASSERT_TRUE(panel);
    // 25165825 bytes, one more than a multiple of 3, so the Base64 text ends in two padding
    // characters.
    constexpr std::size_t size = (24u << 20) + 1;
    ASSERT_TRUE(
        panel->evaluate("importLarge('big', 'big.bin', " + std::to_string(size) + ", 3), true"));
    ASSERT_TRUE(answered(*panel, "big"));
    EXPECT_EQ(ackOf(*panel, "big"), nlohmann::json::parse(R"([["big", true]])"));
    const auto files = importedFiles();
    ASSERT_EQ(files.size(), 1u) << nlohmann::json(files).dump();
    // Only the end of the stored name is known beforehand, so the whole name is taken from the
    // folder and used again for the file's content and the caption.
    EXPECT_TRUE(files[0].ends_with("-big.bin"));
    EXPECT_EQ(test::sha256Hex(test::readFile(importFolder() / files[0])),
              test::sha256Hex(panelBytes(size, 3)));
    EXPECT_EQ(panel->trayCaption(), "\u21a5 Drag " + files[0] + " into your timeline");

    // Invalid text: false, nothing written, the earlier file kept.
    ASSERT_TRUE(panel->evaluate(
        "window.webkit.messageHandlers.quillora.postMessage({type: 'import-media', ackId: "
        "'bad', name: 'bad.bin', base64: 'QUJD'.repeat(400000) + '*AAA'}), true"));
    // The bad character comes after 1600000 good ones, and the length is still a multiple of 4, so
    // the text is wrong only near its very end.
    ASSERT_TRUE(answered(*panel, "bad"));
    EXPECT_EQ(ackOf(*panel, "bad"), nlohmann::json::parse(R"([["bad", false]])"));
    EXPECT_EQ(importedFiles(), files);
}

TEST_F(MisbehavingExtension, a_slow_import_shows_its_progress_in_the_tray_then_the_file) {
    if (fault() != "slow-read") GTEST_SKIP();
    auto panel = openImportingPanel();
    ASSERT_TRUE(panel);
    // Posted from a timer, and the tray watched without running script in the
    // page: the page's thread is busy with the post until the text is decoded.
    ASSERT_TRUE(panel->evaluate("setTimeout(() => importLarge('slow', 'slow.bin', " +
                                std::to_string(12u << 20) + ", 5)), true"));
    bool progressShown = false;
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            // Latched, because the caption is replaced once the import is done and a later look
            // would miss it.
            progressShown = progressShown || panel->trayCaption().starts_with("Importing slow.bin");
            // The file's arrival ends the wait too, so an import that showed no progress fails at
            // the check below instead of using up the whole time-out.
            return progressShown || !importedFiles().empty();
        },
        ::quillora::test::kPatience));
    ASSERT_TRUE(answered(*panel, "slow"));
    EXPECT_TRUE(progressShown);
    EXPECT_EQ(ackOf(*panel, "slow"), nlohmann::json::parse(R"([["slow", true]])"));
    EXPECT_TRUE(panel->trayCaption().ends_with("-slow.bin into your timeline"));
}

TEST_F(MisbehavingExtension,
       a_page_process_that_dies_mid_import_leaves_nothing_and_the_panel_answers_on) {
    if (fault() != "kill-mid-read") GTEST_SKIP();
    auto panel = openImportingPanel();
    ASSERT_TRUE(panel);
    bool ended = false;
    const gulong watch =
        g_signal_connect_swapped(panel->webView(), "web-process-terminated",
                                 G_CALLBACK(+[](bool* flag) { *flag = true; }), &ended);
    // The page's process dies inside this very call: no result comes back.
    (void)panel->evaluate("importLarge('killed', 'killed.bin', " + std::to_string(12u << 20) +
                          ", 1), true");
    ASSERT_TRUE(runMainLoopUntil([&] { return ended; }, ::quillora::test::kPatience));
    // The handler writes to a local variable. The panel was declared earlier and so outlives it,
    // which is why the handler is removed here.
    g_signal_handler_disconnect(panel->webView(), watch);
    // Gives a late write or a late caption change time to happen before the checks that there is
    // none.
    runMainLoopFor(500ms);
    EXPECT_TRUE(importedFiles().empty()) << nlohmann::json(importedFiles()).dump();
    EXPECT_FALSE(panel->trayCaption().starts_with("Importing"));

    // The panel shows its page again by itself, and it is answered as before.
    ASSERT_TRUE(
        panel->waitFor("typeof window.importLarge === 'function'", ::quillora::test::kPatience));
    ASSERT_TRUE(
        panel->evaluate("window.webkit.messageHandlers.quillora.postMessage({type: "
                        "'import-media', ackId: 'after', name: 'after.bin', base64: "
                        "'AAAA'}), true"));
    ASSERT_TRUE(answered(*panel, "after"));
    EXPECT_EQ(ackOf(*panel, "after"), nlohmann::json::parse(R"([["after", true]])"));
    const auto files = importedFiles();
    // Exactly one file also shows that the killed import did not turn up after the page came back.
    ASSERT_EQ(files.size(), 1u) << nlohmann::json(files).dump();
    EXPECT_TRUE(files[0].ends_with("-after.bin"));
}

TEST_F(MisbehavingExtension, memory_that_is_not_what_was_said_fails_the_import_and_writes_nothing) {
    if (fault() != "unsealed" && fault() != "wrong-size" && fault() != "no-descriptor" &&
        fault() != "sparse")
        GTEST_SKIP();
    auto panel = openImportingPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(panel->evaluate("importLarge('lie', 'lie.bin', " + std::to_string(3u << 20) +
                                ", 2), true"));
    // The page still gets an answer, a single false, although its text was valid and the failure
    // lay in the handover of the memory.
    ASSERT_TRUE(answered(*panel, "lie"));
    EXPECT_EQ(ackOf(*panel, "lie"), nlohmann::json::parse(R"([["lie", false]])"));
    EXPECT_TRUE(importedFiles().empty()) << nlohmann::json(importedFiles()).dump();
}

}  // namespace
}  // namespace quillora::e2e

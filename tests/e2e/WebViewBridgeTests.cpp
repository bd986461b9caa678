// The WebKitGTK web view on its own, with a recording handler in place of the
// controller: what reaches a channel, from where, in which form.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "PanelHarness.h"
#include "WebKitPanelWebView.h"

namespace quillora::e2e {
namespace {

constexpr const char* kTrustedBase = "https://auth.quillora.test/";
constexpr const char* kTrustedOrigin = "https://auth.quillora.test";

class RecordingHandler final : public ScriptMessageHandler {
  public:
    void userContentController(ScriptMessage message) override {
        messages.push_back(std::move(message));
    }
    std::vector<ScriptMessage> messages;
};

class RecordingDelegate final : public UIDelegate {
  public:
    void runOpenPanel(WebView&, const OpenPanelParameters& parameters,
                      FileChooserCompletion completion) override {
        requests.push_back(parameters);
        completions.push_back(std::move(completion));
    }
    std::vector<OpenPanelParameters> requests;
    std::vector<FileChooserCompletion> completions;
};

// A web view in a window of its own, with one "quillora" channel.
class BridgeView {
  public:
    explicit BridgeView(std::optional<std::string> trustedOrigin = kTrustedOrigin) {
        WebViewConfiguration configuration;
        configuration.scriptMessageHandlers.push_back({"quillora", handler});
        configuration.trustedMessageOrigin = std::move(trustedOrigin);
        view = std::make_unique<gtk::WebKitPanelWebView>(configuration);
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 400, 300);
        gtk_window_set_child(window, view->gtkWidget());
        gtk_window_present(window);
    }
    ~BridgeView() { gtk_window_destroy(window); }

    WebKitWebView* webView() const { return view->webKitWebView(); }

    testing::AssertionResult load(const std::string& html,
                                  const std::optional<std::string>& base = kTrustedBase) {
        const std::string marker = "loaded-" + std::to_string(++loads_);
        view->loadHTMLString(html + "<script>window.__loadMarker = '" + marker + "'</script>",
                             base);
        return waitForCondition(
            webView(),
            "document.readyState === 'complete' && window.__loadMarker === '" + marker + "'");
    }

    // Posts the sentinel from the page and waits for it: every message posted
    // before it has been delivered or dropped by then.
    testing::AssertionResult flush() {
        const std::string sentinel = "sentinel-" + std::to_string(++sentinels_);
        auto posted = evaluate(
            webView(), "window.webkit.messageHandlers.quillora.postMessage('" + sentinel + "')");
        if (!posted)
            return testing::AssertionFailure() << "the sentinel was not posted: " << posted.error;
        const bool arrived = runMainLoopUntil([&] {
            return !handler->messages.empty() && handler->messages.back().body == sentinel;
        });
        if (!arrived) return testing::AssertionFailure() << "the sentinel did not arrive";
        handler->messages.pop_back();
        return testing::AssertionSuccess();
    }

    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::unique_ptr<gtk::WebKitPanelWebView> view;
    GtkWindow* window = nullptr;

  private:
    int loads_ = 0;
    int sentinels_ = 0;
};

std::string post(const std::string& bodyExpression) {
    return "window.webkit.messageHandlers.quillora.postMessage(" + bodyExpression + ")";
}

// Nested arrays or objects, `levels` deep, around a 1.
std::string nestedArrays(int levels) {
    return std::string(levels, '[') + "1" + std::string(levels, ']');
}

nlohmann::json nestedArraysJSON(int levels) {
    nlohmann::json value = 1;
    for (int i = 0; i < levels; ++i) value = nlohmann::json::array({value});
    return value;
}

TEST(WebKitPanelWebView, converts_each_kind_of_posted_value) {
    struct Case {
        std::string expression;
        nlohmann::json expected;
    };
    const std::vector<Case> cases = {
        {"{type: 'import-media', ackId: 'a1', nested: {list: [1, 'two', false]}}",
         {{"type", "import-media"}, {"ackId", "a1"}, {"nested", {{"list", {1, "two", false}}}}}},
        {"Object.assign(Object.create(null), {bare: true})", {{"bare", true}}},
        {"[1, null, undefined, , true]", {1, nullptr, nullptr, nullptr, true}},
        {"'text with \\u0000 inside, é and 😀'", "text with \\u0000 inside, \u00e9 and \U0001F600"},
        {"''", ""},
        {"null", nullptr},
        {"undefined", nullptr},
        {"true", true},
        {"-0", 0},
        {"2 ** 53", 9007199254740992LL},
        {"-(2 ** 63)", INT64_MIN},
        {"1.5", 1.5},
        {"2 ** 63", 9223372036854775808.0},
        {"[NaN, Infinity, -Infinity]", {nullptr, nullptr, nullptr}},
        {nestedArrays(64), nestedArraysJSON(64)},
    };
    // The JSON literal above cannot hold a NUL; the string case is fixed up here.
    BridgeView bridge;
    ASSERT_TRUE(bridge.load("<p>values</p>"));
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.expression.substr(0, 80));
        ASSERT_TRUE(evaluate(bridge.webView(), post(testCase.expression)));
        ASSERT_TRUE(bridge.flush());
        ASSERT_EQ(bridge.handler->messages.size(), 1u);
        const auto& message = bridge.handler->messages.front();
        EXPECT_EQ(message.name, "quillora");
        auto expected = testCase.expected;
        if (expected.is_string()) {
            auto text = expected.get<std::string>();
            if (auto at = text.find("\\u0000"); at != std::string::npos)
                text.replace(at, 6, std::string(1, '\0'));
            expected = text;
        }
        EXPECT_EQ(message.body, expected) << message.body.dump();
        // Integers stay integers, so the handlers may read them as such.
        EXPECT_EQ(message.body.is_number_integer(), expected.is_number_integer());
        EXPECT_EQ(message.body.is_number_float(), expected.is_number_float());
        bridge.handler->messages.clear();
    }
}

TEST(WebKitPanelWebView, drops_a_message_any_part_of_which_is_not_json) {
    const std::vector<std::string> expressions = {
        "() => 1",
        "{type: 'import-media', onDone: () => 1}",
        "Symbol('s')",
        "10n",
        "new Date(0)",
        "new Map([[1, 2]])",
        "new Set([1])",
        "/re/",
        "new Uint8Array(4)",
        "new ArrayBuffer(4)",
        "new String('boxed')",
        "{text: 'lone \\uD800 surrogate'}",
        "(() => { const o = {}; o.self = o; return o; })()",
        "(() => { const a = []; a.push(a); return a; })()",
        nestedArrays(65),
        "(() => { let o = {v: 1}; for (let i = 0; i < 65; i++) o = {o}; return o; })()",
    };
    BridgeView bridge;
    ASSERT_TRUE(bridge.load("<p>values</p>"));
    for (const auto& expression : expressions) {
        SCOPED_TRACE(expression.substr(0, 80));
        auto posted = evaluate(bridge.webView(),
                               "try { " + post(expression) + "; 'posted' } catch (e) { 'threw' }");
        ASSERT_TRUE(posted) << posted.error;
        ASSERT_TRUE(bridge.flush());
        EXPECT_TRUE(bridge.handler->messages.empty())
            << bridge.handler->messages.front().body.dump();
        bridge.handler->messages.clear();
    }
}

// A large top-level string stays in the page and is read in slices; smaller
// ones and nested ones arrive converted.
TEST(WebKitPanelWebView, hands_a_large_string_over_to_be_read_in_slices) {
    BridgeView bridge;
    ASSERT_TRUE(bridge.load("<p>large</p>"));
    // 16 MiB of a pattern whose every position is checked.
    constexpr std::size_t size = 16u << 20;
    const std::string large = "'ABCDEFGHIJKLMNOP'.repeat(" + std::to_string(size / 16) + ") + '=='";
    ASSERT_TRUE(evaluate(bridge.webView(),
                         post("{type: 'import-media', base64: " + large + ", nested: {text: (" + large +
                              ").slice(0, 40)}, small: 'x'.repeat(1000)}")));
    ASSERT_TRUE(bridge.flush());
    ASSERT_EQ(bridge.handler->messages.size(), 1u);
    auto& message = bridge.handler->messages.front();
    EXPECT_FALSE(message.body.contains("base64"));
    EXPECT_EQ(message.body.at("type"), "import-media");
    EXPECT_EQ(message.body.at("nested").at("text"), "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOPABCDEFGH");
    EXPECT_EQ(message.body.at("small"), std::string(1000, 'x'));
    ASSERT_EQ(message.largeStrings.size(), 1u);
    auto& text = *message.largeStrings.at("base64");
    ASSERT_EQ(text.length(), size + 2);
    EXPECT_TRUE(text.isWellFormed());

    std::string read;
    constexpr std::size_t slice = 3u << 20;  // not a divisor: the last slice is short
    for (std::size_t offset = 0; offset < text.length(); offset += slice) {
        auto part = text.slice(offset, std::min(slice, text.length() - offset));
        ASSERT_TRUE(part.has_value()) << offset;
        read += *part;
    }
    ASSERT_EQ(read.size(), size + 2);
    bool intact = read.ends_with("==");
    for (std::size_t i = 0; intact && i < size; ++i)
        intact = read[i] == static_cast<char>('A' + i % 16);
    EXPECT_TRUE(intact);
    EXPECT_FALSE(text.slice(size, 3).has_value());  // past the end
}

TEST(WebKitPanelWebView, slices_of_a_large_string_keep_its_characters) {
    BridgeView bridge;
    ASSERT_TRUE(bridge.load("<p>unicode</p>"));
    // "é", then a pair (U+1F600) at code units 2-3.
    ASSERT_TRUE(evaluate(bridge.webView(),
                         post("{a: '\\u00e9x\\uD83D\\uDE00' + 'y'.repeat(2000000)}")));
    ASSERT_TRUE(bridge.flush());
    ASSERT_EQ(bridge.handler->messages.size(), 1u);
    auto& strings = bridge.handler->messages.front().largeStrings;
    ASSERT_EQ(strings.size(), 1u);
    auto& a = *strings.at("a");
    EXPECT_TRUE(a.isWellFormed());
    EXPECT_EQ(a.slice(0, 4), std::optional<std::string>("\xC3\xA9x\xF0\x9F\x98\x80"));
    // Cutting the pair leaves a surrogate alone: it does not come out as itself.
    const auto cut = a.slice(0, 3);
    ASSERT_TRUE(cut.has_value());
    EXPECT_TRUE(*cut == "\xC3\xA9x" || *cut == "\xC3\xA9x\xEF\xBF\xBD") << *cut;
    EXPECT_EQ(a.slice(4, 2), std::optional<std::string>("yy"));
    bridge.handler->messages.clear();

    // A lone surrogate never leaves the page, however long the string.
    ASSERT_TRUE(evaluate(bridge.webView(), post("{b: 'z\\uD800' + 'y'.repeat(2000000)}")));
    ASSERT_TRUE(bridge.flush());
    EXPECT_TRUE(bridge.handler->messages.empty());
}

TEST(WebKitPanelWebView, holds_its_handler_weakly) {
    BridgeView bridge;
    EXPECT_EQ(bridge.handler.use_count(), 1);
    ASSERT_TRUE(bridge.load("<p>weak</p>"));
    std::weak_ptr<RecordingHandler> gone = bridge.handler;
    bridge.handler.reset();
    EXPECT_TRUE(gone.expired());
    // With the handler gone a post is dropped; the page and the view carry on.
    EXPECT_TRUE(evaluate(bridge.webView(), post("{type: 'open-external'}") + "; 'still here'"));
    runMainLoopFor(200ms);
    auto alive = evaluate(bridge.webView(), "document.title = 'alive'");
    EXPECT_TRUE(alive) << alive.error;
}

TEST(WebKitPanelWebView, without_a_trusted_origin_the_page_has_no_bridge) {
    BridgeView bridge(std::nullopt);
    ASSERT_TRUE(bridge.load("<p>none</p>"));
    auto kind = evaluate(bridge.webView(), "typeof window.webkit");
    ASSERT_TRUE(kind) << kind.error;
    EXPECT_EQ(*kind.value, "undefined");
}

TEST(WebKitPanelWebView, accepts_only_the_top_document_of_the_trusted_origin) {
    serveTestPage("other.test/top.html", "<p>another origin</p>");
    struct Case {
        std::string name;
        std::function<testing::AssertionResult(BridgeView&)> show;
    };
    const std::vector<Case> cases = {
        {"another host", [](BridgeView& b) { return b.load("<p>x</p>", "https://evil.test/"); }},
        {"a host below the trusted one",
         [](BridgeView& b) { return b.load("<p>x</p>", "https://a.auth.quillora.test/"); }},
        {"another port",
         [](BridgeView& b) { return b.load("<p>x</p>", "https://auth.quillora.test:8443/"); }},
        {"another scheme",
         [](BridgeView& b) { return b.load("<p>x</p>", "http://auth.quillora.test/"); }},
        {"no base URL", [](BridgeView& b) { return b.load("<p>x</p>", std::nullopt); }},
        {"the page navigated away",
         [](BridgeView& b) {
             auto loaded = b.load("<p>trusted</p>");
             if (!loaded) return loaded;
             evaluate(b.webView(), "location.href = 'quillora-test://other.test/top.html'");
             return waitForCondition(b.webView(),
                                     "location.origin === 'quillora-test://other.test' && "
                                     "document.readyState === 'complete'");
         }},
    };
    BridgeView bridge;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_TRUE(testCase.show(bridge));
        // The page sees the same bridge as anywhere, so it cannot tell it is refused.
        auto posted = evaluate(bridge.webView(),
                               post("{type: 'import-media', from: 'elsewhere'}") + "; 'posted'");
        ASSERT_TRUE(posted) << posted.error;
        EXPECT_EQ(*posted.value, "posted");
        ASSERT_TRUE(bridge.load("<p>trusted again</p>"));
        ASSERT_TRUE(bridge.flush());
        EXPECT_TRUE(bridge.handler->messages.empty())
            << bridge.handler->messages.front().body.dump();
        bridge.handler->messages.clear();
    }
}

// A frame that tries every way to the bridge and tells the top page what happened.
std::string probeScript(const std::string& frame) {
    return "<script>const tried = [typeof window.webkit];"
           "try { window.webkit.messageHandlers.quillora.postMessage({from: '" +
           frame +
           "'}); tried.push('own'); }"
           " catch (e) { tried.push('no own bridge'); }"
           "try { parent.webkit.messageHandlers.quillora.postMessage({from: '" +
           frame +
           "'}); tried.push('parent'); }"
           " catch (e) { tried.push('no parent bridge'); }"
           "try { parent.document.dispatchEvent(new CustomEvent('x')); tried.push('parent "
           "document'); }"
           " catch (e) { tried.push('no parent document'); }"
           "parent.postMessage({frame: '" +
           frame + "', tried}, '*');</script>";
}

std::string srcdocAttribute(const std::string& html) {
    std::string escaped;
    for (char c : html) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
    return "srcdoc=\"" + escaped + "\"";
}

TEST(WebKitPanelWebView, frames_of_another_origin_sandboxed_or_opaque_cannot_post) {
    serveTestPage("other.test/frame.html", probeScript("other origin"));
    BridgeView bridge;
    ASSERT_TRUE(
        bridge.load("<script>window.reports = {}; addEventListener('message', e => "
                    "reports[e.data.frame] = e.data.tried);</script>"
                    "<iframe sandbox=\"allow-scripts\" " +
                    srcdocAttribute(probeScript("sandboxed")) +
                    "></iframe>"
                    "<iframe src=\"quillora-test://other.test/frame.html\"></iframe>"
                    "<iframe src=\"data:text/html," +
                    probeScript("data") + "\"></iframe>"));
    ASSERT_TRUE(waitForCondition(bridge.webView(), "Object.keys(reports).length === 3"));
    auto reports = evaluate(bridge.webView(), "reports");
    ASSERT_TRUE(reports) << reports.error;
    const nlohmann::json refusedEverywhere = {"undefined", "no own bridge", "no parent bridge",
                                              "no parent document"};
    for (const char* frame : {"sandboxed", "other origin", "data"}) {
        EXPECT_EQ(reports.value->at(frame), refusedEverywhere) << frame;
    }
    ASSERT_TRUE(bridge.flush());
    EXPECT_TRUE(bridge.handler->messages.empty()) << bridge.handler->messages.front().body.dump();
}

TEST(WebKitPanelWebView, a_same_origin_frame_reaches_the_bridge_only_through_its_page) {
    // Such a frame is the page's own document and may do what the page does;
    // it still gets no bridge of its own.
    BridgeView bridge;
    ASSERT_TRUE(
        bridge.load("<script>window.reports = {}; addEventListener('message', e => "
                    "reports[e.data.frame] = e.data.tried);</script>"
                    "<iframe " +
                    srcdocAttribute(probeScript("same origin")) + "></iframe>"));
    ASSERT_TRUE(waitForCondition(bridge.webView(), "Object.keys(reports).length === 1"));
    auto reports = evaluate(bridge.webView(), "reports['same origin']");
    ASSERT_TRUE(reports) << reports.error;
    EXPECT_EQ(*reports.value,
              nlohmann::json({"undefined", "no own bridge", "parent", "parent document"}));
    ASSERT_TRUE(bridge.flush());
    ASSERT_EQ(bridge.handler->messages.size(), 1u);
    EXPECT_EQ(bridge.handler->messages.front().body, nlohmann::json({{"from", "same origin"}}));
}

TEST(WebKitPanelWebView, the_page_cannot_replace_or_bend_the_bridge) {
    BridgeView bridge;
    ASSERT_TRUE(bridge.load(
        "<script>"
        "const original = window.webkit;"
        "window.webkit = {messageHandlers: {}};"
        "delete window.webkit;"
        "try { Object.defineProperty(window, 'webkit', {value: {}}); } catch (e) {}"
        "try { window.webkit.messageHandlers.quillora = {postMessage() {}}; } catch (e) {}"
        "try { window.webkit.messageHandlers.quillora.postMessage = () => {}; } catch (e) {}"
        "window.CustomEvent = function () { throw new Error('bent'); };"
        "EventTarget.prototype.dispatchEvent = function () { throw new Error('bent'); };"
        "Reflect.apply = function () { throw new Error('bent'); };"
        "window.sameBridge = window.webkit === original;"
        "</script>"));
    auto same = evaluate(bridge.webView(), "sameBridge");
    ASSERT_TRUE(same) << same.error;
    EXPECT_EQ(*same.value, true);
    ASSERT_TRUE(evaluate(bridge.webView(), post("{type: 'still-works'}")));
    ASSERT_TRUE(bridge.flush());
    ASSERT_EQ(bridge.handler->messages.size(), 1u);
    EXPECT_EQ(bridge.handler->messages.front().body, nlohmann::json({{"type", "still-works"}}));
}

TEST(WebKitPanelWebView, document_open_keeps_the_bridge) {
    BridgeView bridge;
    ASSERT_TRUE(bridge.load("<p>before</p>"));
    ASSERT_TRUE(evaluate(bridge.webView(),
                         "document.open(); document.write('<p>rewritten</p>'); document.close(); " +
                             post("{type: 'after-open'}")));
    ASSERT_TRUE(bridge.flush());
    ASSERT_EQ(bridge.handler->messages.size(), 1u);
    EXPECT_EQ(bridge.handler->messages.front().body, nlohmann::json({{"type", "after-open"}}));
}

// Every message names the document that posted it; an answer for a document
// runs there or nowhere.
TEST(WebKitPanelWebView, answers_run_only_in_the_document_that_asked) {
    serveTestPage("other.test/answers.html", "<p>another origin</p>");
    BridgeView bridge;
    const auto postedFrom = [&] {
        EXPECT_TRUE(evaluate(bridge.webView(), post("{type: 'ask'}")));
        EXPECT_TRUE(bridge.flush());
        const auto document = bridge.handler->messages.empty()
                                  ? DocumentToken{0}
                                  : bridge.handler->messages.back().document;
        bridge.handler->messages.clear();
        return document;
    };
    const auto answer = [&](DocumentToken document, const std::string& mark) {
        bridge.view->evaluateJavaScriptInDocument("window.answers = (window.answers || []).concat('" +
                                                      mark + "')",
                                                  document);
    };
    const auto answersSeen = [&] {
        // Scripts run in order: this one runs after any answer sent before it.
        auto seen = evaluate(bridge.webView(), "window.answers || []");
        return seen ? *seen.value : nlohmann::json("error: " + seen.error);
    };

    ASSERT_TRUE(bridge.load("<p>first</p>"));
    const auto first = postedFrom();
    // Navigations within the document keep it.
    ASSERT_TRUE(evaluate(bridge.webView(), "history.pushState({}, '', '/elsewhere'); 1"));
    EXPECT_EQ(postedFrom(), first);
    ASSERT_TRUE(evaluate(bridge.webView(), "location.hash = 'part'; 1"));
    EXPECT_EQ(postedFrom(), first);
    answer(first, "first");
    EXPECT_EQ(answersSeen(), nlohmann::json({"first"}));

    // A new document of the same origin is another document.
    ASSERT_TRUE(bridge.load("<p>second</p>"));
    const auto second = postedFrom();
    EXPECT_NE(second, first);
    answer(first, "late");
    answer(second, "second");
    EXPECT_EQ(answersSeen(), nlohmann::json({"second"}));

    // A document of another origin gets nothing, whichever token is used.
    evaluate(bridge.webView(), "location.href = 'quillora-test://other.test/answers.html'");
    ASSERT_TRUE(waitForCondition(bridge.webView(),
                                 "location.origin === 'quillora-test://other.test' && "
                                 "document.readyState === 'complete'"));
    for (DocumentToken token = 0; token <= second + 2; ++token) answer(token, "leaked");
    EXPECT_EQ(answersSeen(), nlohmann::json::array());
}

TEST(WebKitPanelWebView, evaluates_scripts_in_the_page_and_loads_html_under_its_base) {
    BridgeView bridge;
    ASSERT_TRUE(bridge.load("<a id=link href=\"panel/next.html?x=1\">next</a>"));
    auto where = evaluate(bridge.webView(),
                          "[location.href, location.origin, document.getElementById('link').href]");
    ASSERT_TRUE(where) << where.error;
    EXPECT_EQ(*where.value,
              nlohmann::json({"https://auth.quillora.test/", "https://auth.quillora.test",
                              "https://auth.quillora.test/panel/next.html?x=1"}));

    // The page's own world sees what the script leaves; a failing script is ignored.
    bridge.view->evaluateJavaScript("throw new Error('ignored')");
    bridge.view->evaluateJavaScript("window.__fromNative = 'seen by the page'");
    EXPECT_TRUE(waitForCondition(bridge.webView(), "window.__fromNative === 'seen by the page'"));

    ASSERT_TRUE(bridge.load("<p>no base</p>", std::nullopt));
    auto blank = evaluate(bridge.webView(), "location.href");
    ASSERT_TRUE(blank) << blank.error;
    EXPECT_EQ(*blank.value, "about:blank");
}

TEST(WebKitPanelWebView, inspectable_turns_on_developer_extras) {
    BridgeView bridge;
    WebKitSettings* settings = webkit_web_view_get_settings(bridge.webView());
    bridge.view->setInspectable(true);
    EXPECT_TRUE(webkit_settings_get_enable_developer_extras(settings));
    bridge.view->setInspectable(false);
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
}

class FileInputTest : public testing::Test {
  protected:
    void SetUp() override {
        bridge.view->setUIDelegate(delegate);
        for (const char* name : {"first clip.mp4", "second.mov"}) {
            const auto path = files.path() / name;
            std::ofstream(path) << "media";
            g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            uris.emplace_back(uri);
        }
        ASSERT_TRUE(
            bridge.load("<input id=one type=file><input id=many type=file multiple>"
                        "<script>window.changes = 0; window.cancels = 0;"
                        "for (const input of document.querySelectorAll('input')) {"
                        "  input.addEventListener('change', () => changes++);"
                        "  input.addEventListener('cancel', () => cancels++); }</script>"));
    }

    // Opens the chooser of input `id` as a click would and waits for the delegate.
    testing::AssertionResult open(const std::string& id) {
        const auto before = delegate->requests.size();
        auto clicked = evaluate(bridge.webView(), "document.getElementById('" + id + "').click()");
        if (!clicked) return testing::AssertionFailure() << clicked.error;
        if (!runMainLoopUntil([&] { return delegate->requests.size() > before; }))
            return testing::AssertionFailure() << "the delegate was not asked";
        return testing::AssertionSuccess();
    }

    nlohmann::json namesIn(const std::string& id) {
        auto names = evaluate(bridge.webView(),
                              "[...document.getElementById('" + id + "').files].map(f => f.name)");
        return names ? *names.value : nlohmann::json("error: " + names.error);
    }

    BridgeView bridge;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    TemporaryDirectory files;
    std::vector<std::string> uris;
};

TEST_F(FileInputTest, the_delegate_is_told_whether_several_files_may_be_chosen) {
    // WebKit runs one chooser at a time: each is answered before the next.
    ASSERT_TRUE(open("one"));
    delegate->completions[0](std::nullopt);
    ASSERT_TRUE(open("many"));
    delegate->completions[1](std::nullopt);
    ASSERT_EQ(delegate->requests.size(), 2u);
    EXPECT_FALSE(delegate->requests[0].allowsMultipleSelection);
    EXPECT_TRUE(delegate->requests[1].allowsMultipleSelection);
}

TEST_F(FileInputTest, chosen_files_reach_the_input_in_order) {
    ASSERT_TRUE(open("many"));
    delegate->completions[0](uris);
    EXPECT_TRUE(waitForCondition(bridge.webView(), "changes === 1"));
    EXPECT_EQ(namesIn("many"), nlohmann::json({"first clip.mp4", "second.mov"}));
}

TEST_F(FileInputTest, the_first_answer_counts_and_later_ones_are_ignored) {
    ASSERT_TRUE(open("one"));
    auto completion = delegate->completions[0];
    completion(std::vector<std::string>{uris[1]});
    completion(std::vector<std::string>{uris[0]});
    completion(std::nullopt);
    EXPECT_TRUE(waitForCondition(bridge.webView(), "changes === 1"));
    runMainLoopFor(100ms);
    EXPECT_EQ(namesIn("one"), nlohmann::json({"second.mov"}));
    auto counts = evaluate(bridge.webView(), "[changes, cancels]");
    ASSERT_TRUE(counts) << counts.error;
    EXPECT_EQ(*counts.value, nlohmann::json({1, 0}));
}

TEST_F(FileInputTest, cancelling_or_answering_nothing_leaves_the_input_empty) {
    struct Case {
        const char* name;
        std::function<void(FileChooserCompletion&)> answer;
    };
    const std::vector<Case> cases = {
        {"none", [](FileChooserCompletion& done) { done(std::nullopt); }},
        {"an empty list", [](FileChooserCompletion& done) { done(std::vector<std::string>{}); }},
        {"no file URI",
         [](FileChooserCompletion& done) {
             done(std::vector<std::string>{"https://x.test/a.mp4"});
         }},
        {"the completion dropped unanswered", [](FileChooserCompletion& done) { done = nullptr; }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(open("one"));
        cases[i].answer(delegate->completions.back());
        delegate->completions.back() = nullptr;
        EXPECT_TRUE(waitForCondition(bridge.webView(), "cancels === " + std::to_string(i + 1)));
        EXPECT_EQ(namesIn("one"), nlohmann::json::array());
    }
    auto changes = evaluate(bridge.webView(), "changes");
    EXPECT_EQ(*changes.value, 0);
}

}  // namespace
}  // namespace quillora::e2e

// The WebKitGTK web view on its own, with a recording handler in place of the
// controller: what reaches a channel, from where, in which form, and what the
// page gets back, measured against a bare WebKitWebView.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PanelHarness.h"
#include "WebKitPanelWebView.h"

namespace quillora::e2e {
namespace {

// The base is a URL and ends in a slash; the origin is scheme and host alone, the form in which a
// page reports its own location.origin. Change one and the other has to follow, or the default
// page of a BridgeView is no longer of the trusted origin.
constexpr const char* kTrustedBase = "https://auth.quillora.test/";
constexpr const char* kTrustedOrigin = "https://auth.quillora.test";

// What a handler read of one message, while it was being delivered.
struct Received {
    // The members are filled in while the message is being delivered, so a test can look at them
    // later without asking the message body again.
    std::string name;
    bool isObject = false;
    std::map<std::string, PageMember> members;
    // Copied from the message. Zero is also what postedFrom() below returns when no message
    // arrived.
    DocumentToken document = 0;

    // A member as JSON; "<absent>" or "<not converted>" when it has no value.
    nlohmann::json operator[](const std::string& key) const {
        // The markers keep apart cases that would otherwise look alike: a member the page set to
        // null comes back as JSON null, while one that was not found gives "<absent>".
        auto found = members.find(key);
        if (found == members.end()) return "<absent>";
        // Tested before the value, so a member left in the page shows up as such. Its text is not
        // fetched here; a test that wants it goes through members.at(key).largeString and reads
        // slices.
        if (found->second.largeString) return "<large string>";
        return found->second.value ? *found->second.value : nlohmann::json("<not converted>");
    }
};

// Stands where the controller would and keeps what it read of each message in order of arrival. It
// asks the body for a fixed list of keys, so a test sees how single members are converted and not
// the body as a whole.
class RecordingHandler final : public ScriptMessageHandler {
  public:
    void userContentController(ScriptMessage message) override {
        Received received{message.name, message.body->isObject(), {}, message.document};
        for (const auto& key : keys) {
            // A member the body does not have gets no entry in the map, and that missing entry is
            // what operator[] reports as "<absent>".
            if (auto member = message.body->member(key)) received.members[key] = std::move(*member);
        }
        messages.push_back(std::move(received));
    }
    // A test that posts a member under a new name must add the name here, or the member reads as
    // "<absent>" even though it arrived. "type" has to stay, since flush() and arrivalsAt()
    // recognise the sentinel by it.
    std::vector<std::string> keys = {"type", "v", "w", "from", "base64", "a", "b", "nested"};
    std::vector<Received> messages;
};

// Answers nothing by itself: it stores each request with its completion under the same index, and
// the test decides when and how to answer. A completion kept here leaves its chooser waiting.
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

// Posted after each message: all before it has been delivered or dropped once
// it arrives. Its type is one a table of members read also passes on.
constexpr const char* kSentinel = "{type: 'sentinel'}";

// The expression is pasted in as JavaScript source, so a string needs quotes of its own:
// post("'x'") posts a string, while an empty expression gives postMessage() with no argument. The
// call yields a Promise, which is why callers append ", true" to give the script a plain value.
std::string post(const std::string& bodyExpression) {
    return "window.webkit.messageHandlers.quillora.postMessage(" + bodyExpression + ")";
}

// A web view in a window of its own, with one "quillora" channel.
class BridgeView {
  public:
    // Without arguments the view trusts kTrustedOrigin and has no table of members. A table maps a
    // message type to the names of the members to read for it, as in {"probe", {"v", "w"}}.
    explicit BridgeView(
        std::optional<std::string> trustedOrigin = kTrustedOrigin,
        std::optional<std::map<std::string, std::vector<std::string>>> membersRead = std::nullopt) {
        WebViewConfiguration configuration;
        // The handler has its initializer at its declaration, so it already exists when the
        // constructor body runs and can be registered here.
        configuration.scriptMessageHandlers.push_back(
            {"quillora", handler, std::move(membersRead)});
        configuration.trustedMessageOrigin = std::move(trustedOrigin);
        view = std::make_unique<gtk::WebKitPanelWebView>(configuration);
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 400, 300);
        gtk_window_set_child(window, view->gtkWidget());
        gtk_window_present(window);
    }
    // The destructor body runs before the members are destroyed, so the window lets go of the web
    // view's widget while `view` still exists.
    ~BridgeView() { gtk_window_destroy(window); }

    WebKitWebView* webView() const { return view->webKitWebView(); }

    testing::AssertionResult load(const std::string& html,
                                  const std::optional<std::string>& base = kTrustedBase) {
        // The number makes the marker differ for each load. The document shown before may well be
        // complete already, so readyState alone would let a second load() return at once; waiting
        // for "loaded-2" cannot be satisfied by the page that set "loaded-1".
        const std::string marker = "loaded-" + std::to_string(++loads_);
        // The marker script comes after the test's own HTML, so the scripts written directly into
        // that HTML have had their turn when the marker appears.
        view->loadHTMLString(html + "<script>window.__loadMarker = '" + marker + "'</script>",
                             base);
        return waitForCondition(
            webView(),
            "document.readyState === 'complete' && window.__loadMarker === '" + marker + "'");
    }

    // Posts the sentinel from the page and waits for it: every message posted
    // before it has been delivered or dropped by then.
    testing::AssertionResult flush() {
        // Needs a live handler and a page whose posts are accepted: on a refused page the sentinel
        // would be dropped like the rest and the wait would fail.
        const auto before = handler->messages.size();
        auto posted = evaluate(webView(), post(kSentinel) + ", true");
        if (!posted)
            return testing::AssertionFailure() << "the sentinel was not posted: " << posted.error;
        // The new sentinel has to be the last message, not merely one more message. With one post
        // still under way the count may go from 0 to 1 with that post at the back; the wait goes
        // on until the sentinel makes it 2.
        const bool arrived = runMainLoopUntil([&] {
            return handler->messages.size() > before &&
                   handler->messages.back()["type"] == "sentinel";
        });
        if (!arrived) return testing::AssertionFailure() << "the sentinel did not arrive";
        // The sentinel is taken out again, so tests count only their own messages: one post
        // followed by flush() leaves exactly one entry.
        handler->messages.pop_back();
        return testing::AssertionSuccess();
    }

    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::unique_ptr<gtk::WebKitPanelWebView> view;
    GtkWindow* window = nullptr;

  private:
    // Counts the loads of this view, which is enough to keep markers apart because each view has
    // pages of its own.
    int loads_ = 0;
};

// WebKit's own bridge: a handler without reply in the page's world, as an
// application that registers one directly has it.
class BareView {
  public:
    BareView() {
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        manager_ = webkit_web_view_get_user_content_manager(view_);
        // The detail after "::" must be the name registered below. Connecting before registering
        // means no message can come in while nobody listens.
        g_signal_connect(manager_, "script-message-received::quillora", G_CALLBACK(onMessage),
                         this);
        // The null world name selects the page's own script world, so the page finds the bridge on
        // its window.webkit.
        webkit_user_content_manager_register_script_message_handler(manager_, "quillora", nullptr);
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 400, 300);
        gtk_window_set_child(window_, GTK_WIDGET(view_));
        gtk_window_present(window_);
    }
    ~BareView() {
        // The signal was connected with `this` as its data, so it is cut before the object goes.
        // It also has to happen before the window is destroyed: the manager is borrowed from the
        // view, and this class holds no reference to keep it alive.
        g_signal_handlers_disconnect_by_data(manager_, this);
        gtk_window_destroy(window_);
    }
    // The signal handler holds the address of this object, and a copy would destroy the same
    // window a second time.
    BareView(const BareView&) = delete;
    BareView& operator=(const BareView&) = delete;

    WebKitWebView* webView() const { return view_; }
    // For each message that arrived, whether it was the sentinel.
    std::vector<bool> arrivals;

  private:
    static void onMessage(WebKitUserContentManager*, JSCValue* value, gpointer self) {
        bool sentinel = false;
        // Bodies may be strings, numbers or null, which have no property to ask for. They count as
        // arrivals that are not the sentinel.
        if (jsc_value_is_object(value)) {
            g_autoptr(JSCValue) type = jsc_value_object_get_property(value, "type");
            g_autofree gchar* text =
                type && jsc_value_is_string(type) ? jsc_value_to_string(type) : nullptr;
            sentinel = text && std::string_view(text) == "sentinel";
        }
        // Pushed for each message whatever its body, because postEveryCase() works out the number
        // of deliveries from the length of this list.
        static_cast<BareView*>(self)->arrivals.push_back(sentinel);
    }

    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* manager_ = nullptr;
    GtkWindow* window_ = nullptr;
};

// Records, for each labelled post, what postMessage gave the page: whether it
// threw, whether it returned a Promise, how that settled, and what it was once
// the microtasks queued with the post had run (settling takes a round trip to
// the handler; when, against the page's timers, is a race in WebKit's own).
constexpr const char* kRecorder = R"JS(
window.results = {};
window.record = (label, send) => {
  const entry = results[label] = {};
  let r;
  try { r = send(); } catch (e) { entry.threw = String(e && e.name); return; }
  entry.promise = r instanceof Promise;
  entry.state = 'pending';
  if (!entry.promise) return;
  r.then((v) => { entry.state = 'resolved ' + String(v); },
         (e) => { entry.state = 'rejected ' + String(e && e.name) + ': ' + String(e && e.message); });
  Promise.resolve().then(() => Promise.resolve()).then(() => { entry.afterMicrotasks = entry.state; });
};
true;
)JS";

// The label is the key of the page's results and of the delivery counts, so it must be unique and
// must not look like "sentinel 1", the form the sentinels use.
struct PostCase {
    std::string label;
    std::string expression;  // empty: postMessage()
};

// The cases mix plain values, values that can be cloned but have no JSON form, and values such as
// functions and symbols that cannot be cloned. No outcome is written next to them: the bare view
// is measured with the same list in the same order, and the other views are held to that. A new
// case therefore needs only a label and an expression.
const std::vector<PostCase>& postCases() {
    static const std::vector<PostCase> cases = {
        {"object", "{type: 'probe', v: 1}"},
        {"unknown type", "{type: 'elsewhere', v: 1}"},
        {"string", "'text'"},
        {"number", "5"},
        {"null", "null"},
        {"undefined", "undefined"},
        {"no argument", ""},
        {"array", "[{type: 'probe'}]"},
        {"date", "{type: 'probe', v: new Date(0)}"},
        {"typed array", "{type: 'probe', v: new Uint8Array(2)}"},
        {"map and set", "{type: 'probe', v: new Map([[1, 2]]), w: new Set([1])}"},
        {"bigint", "{type: 'probe', v: 10n}"},
        {"error and regexp", "{type: 'probe', v: new Error('x'), w: /x/g}"},
        {"array buffer and blob", "{type: 'probe', v: new ArrayBuffer(2), w: new Blob(['x'])}"},
        {"cycle", "(() => { const o = {type: 'probe'}; o.v = o; return o; })()"},
        {"deep",
         "(() => { let o = {type: 'probe'}; for (let i = 0; i < 500; i++) o = {type: 'probe', v: "
         "o};"
         " return o; })()"},
        {"lone surrogate", "{type: 'probe', v: 'a\\uD800b'}"},
        {"symbol key", "{type: 'probe', [Symbol('k')]: 1}"},
        {"function", "() => 1"},
        {"function inside", "{type: 'probe', v: {w: [1, () => 1]}}"},
        {"symbol", "Symbol('s')"},
        {"symbol inside", "{type: 'probe', v: Symbol('s')}"},
        {"element", "{type: 'probe', v: document.body}"},
        {"window", "{type: 'probe', v: window}"},
        {"weak map", "{type: 'probe', v: new WeakMap()}"},
        {"proxy", "{type: 'probe', v: new Proxy({}, {})}"},
        {"throwing getter", "{type: 'probe', get v() { throw new Error('no'); }}"},
        {"promise inside", "{type: 'probe', v: Promise.resolve(1)}"},
    };
    return cases;
}

struct PostOutcome {
    nlohmann::json page;                   // what the page got, per label
    std::map<std::string, int> delivered;  // messages that reached the handler, per label
};

// Brings the recorded messages into the form BareView::arrivals has, so that postEveryCase() can
// drive either kind of view.
std::vector<bool> arrivalsAt(const RecordingHandler& handler) {
    std::vector<bool> arrivals;
    for (const auto& message : handler.messages) arrivals.push_back(message["type"] == "sentinel");
    return arrivals;
}

// Posts every case in `view`, each followed by the sentinel, and collects what
// the page got once the last sentinel's own promise has settled. `arrivals`
// tells, for each message that reached the handler, whether it was a sentinel.
PostOutcome postEveryCase(WebKitWebView* view, const std::function<std::vector<bool>()>& arrivals) {
    PostOutcome outcome;
    // This has to come first: the posts below call record(), and it resets window.results, from
    // which the outcome is read at the end.
    if (!evaluate(view, kRecorder)) {
        ADD_FAILURE() << "the recorder did not load";
        return outcome;
    }
    int sentinels = 0;
    for (const auto& postCase : postCases()) {
        const auto before = arrivals().size();
        // The label goes through JSON to become a quoted JavaScript string. The post is wrapped in
        // an arrow function so that it runs inside the try of record(): an exception is then noted
        // as "threw" for this label and does not make the evaluation fail.
        auto posted = evaluate(view, "record(" + nlohmann::json(postCase.label).dump() +
                                         ", () => " + post(postCase.expression) + "), true");
        EXPECT_TRUE(posted) << postCase.label << ": " << posted.error;
        // Each sentinel has a number of its own, so its entry in results does not overwrite an
        // earlier one and the last can be waited for by name.
        const std::string sentinel = "sentinel " + std::to_string(++sentinels);
        EXPECT_TRUE(
            evaluate(view, "record('" + sentinel + "', () => " + post(kSentinel) + "), true"));
        // Sentinels are not removed here as flush() does, so the one from the previous case is
        // still at the back when the wait starts. The size check keeps it from being taken for the
        // new one.
        EXPECT_TRUE(runMainLoopUntil([&] {
            const auto now = arrivals();
            return now.size() > before && now.back();
        })) << postCase.label;
        // The one subtracted is the sentinel. With 4 arrivals before, a delivered case brings the
        // list to 6 and counts 6 - 4 - 1 = 1; a dropped one brings it to 5 and counts 0.
        outcome.delivered[postCase.label] = static_cast<int>(arrivals().size() - before) - 1;
    }
    // Promises settle in the order of their posts: the last sentinel settles
    // after every one that will.
    EXPECT_TRUE(waitForCondition(
        view, "results['sentinel " + std::to_string(sentinels) + "'].state !== 'pending'"));
    // Some promises stay pending for good, and the wait above cannot tell those from slow ones.
    // This pause gives a late answer the chance to show before "pending" is taken as the result.
    runMainLoopFor(300ms);
    auto results = evaluate(view, "results");
    EXPECT_TRUE(results) << results.error;
    // Only the labelled cases are copied; the entries of the sentinels stay out of the comparison.
    if (results) {
        for (const auto& postCase : postCases())
            outcome.page[postCase.label] = (*results.value)[postCase.label];
    }
    return outcome;
}

TEST(WebKitPanelWebView, post_message_gives_the_page_what_webkits_own_gives) {
    // The plain WebKit view is measured first, under the same base URL, and what it gives serves
    // as the expectation for the two views further down.
    BareView bare;
    webkit_web_view_load_html(bare.webView(), "<p>bare</p><script>window.bare = true</script>",
                              kTrustedBase);
    ASSERT_TRUE(
        waitForCondition(bare.webView(), "window.bare && document.readyState === 'complete'"));
    const auto expected = postEveryCase(bare.webView(), [&] { return bare.arrivals; });

    // What was measured on this WebKit, so a change in it shows here first.
    EXPECT_EQ(expected.page["object"], nlohmann::json({{"promise", true},
                                                       {"state", "resolved undefined"},
                                                       {"afterMicrotasks", "pending"}}));
    // Already rejected after the microtasks, unlike the object above: a missing argument is turned
    // down without a round trip to the handler.
    EXPECT_EQ(expected.page["no argument"],
              nlohmann::json({{"promise", true},
                              {"state", "rejected TypeError: Not enough arguments"},
                              {"afterMicrotasks", "rejected TypeError: Not enough arguments"}}));
    // A body that cannot be cloned neither throws nor rejects: the page is left with a promise
    // that stays pending, and our bridge has to do the same.
    EXPECT_EQ(
        expected.page["function"],
        nlohmann::json({{"promise", true}, {"state", "pending"}, {"afterMicrotasks", "pending"}}));
    // A Date is cloned and delivered, while a function anywhere inside the body stops the whole
    // message.
    EXPECT_EQ(expected.delivered.at("date"), 1);
    EXPECT_EQ(expected.delivered.at("function inside"), 0);

    BridgeView whole;
    ASSERT_TRUE(whole.load("<p>whole bodies</p>"));
    const auto passedWhole =
        postEveryCase(whole.webView(), [&] { return arrivalsAt(*whole.handler); });
    // The same posts with a table: v and w are read for "probe" and no members for "sentinel". The
    // sentinel must be listed, since postEveryCase() waits for it after each case.
    BridgeView picked(kTrustedOrigin, std::map<std::string, std::vector<std::string>>{
                                          {"probe", {"v", "w"}}, {"sentinel", {}}});
    ASSERT_TRUE(picked.load("<p>members read only</p>"));
    const auto passedPicked =
        postEveryCase(picked.webView(), [&] { return arrivalsAt(*picked.handler); });

    for (const auto& postCase : postCases()) {
        SCOPED_TRACE(postCase.label);
        EXPECT_EQ(passedWhole.page[postCase.label], expected.page[postCase.label]);
        EXPECT_EQ(passedWhole.delivered.at(postCase.label), expected.delivered.at(postCase.label));
        // For the view with a table only the page's side is compared. Its delivery counts are left
        // out, because the table does not list a type such as "elsewhere", which the bare bridge
        // hands over; the page must not notice any difference.
        EXPECT_EQ(passedPicked.page[postCase.label], expected.page[postCase.label]);
    }
}

TEST(WebKitPanelWebView, the_handler_reads_members_as_it_asks_for_them) {
    struct Case {
        std::string expression;
        nlohmann::json expected;
    };
    // Whole numbers that fit a signed 64-bit integer are expected as integers: -0 becomes 0 and
    // -(2 ** 63) is exactly INT64_MIN. 2 ** 63 is one more than the largest such integer, so it
    // stays a float. NaN and the infinities have no JSON form and read as null. Arrays and objects
    // are present but not converted, whereas undefined and a BigInt read as absent.
    const std::vector<Case> cases = {
        {"'text with \\u0000 inside, é and 😀'", "text with \\u0000 inside, \u00e9 and \U0001F600"},
        {"'lone \\uD800 high, lone \\uDC00 low, pair \\uD83D\\uDE00'",
         "lone \uFFFD high, lone \uFFFD low, pair \U0001F600"},
        {"''", ""},
        {"null", nullptr},
        {"undefined", "<absent>"},
        {"true", true},
        {"-0", 0},
        {"2 ** 53", 9007199254740992LL},
        {"-(2 ** 63)", INT64_MIN},
        {"1.5", 1.5},
        {"2 ** 63", 9223372036854775808.0},
        {"NaN", nullptr},
        {"-Infinity", nullptr},
        {"[1, 2]", "<not converted>"},
        {"{a: 1}", "<not converted>"},
        {"new Date(0)", "<not converted>"},
        {"new Uint8Array(2)", "<not converted>"},
        {"new Map([[1, 2]])", "<not converted>"},
        {"10n", "<absent>"},
    };
    BridgeView bridge;
    ASSERT_TRUE(bridge.load("<p>values</p>"));
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.expression);
        ASSERT_TRUE(
            evaluate(bridge.webView(), post("{v: " + testCase.expression + "}") + ", true"));
        ASSERT_TRUE(bridge.flush());
        ASSERT_EQ(bridge.handler->messages.size(), 1u);
        const auto& message = bridge.handler->messages.front();
        EXPECT_EQ(message.name, "quillora");
        EXPECT_TRUE(message.isObject);
        auto expected = testCase.expected;
        if (expected.is_string()) {
            // A JSON literal cannot hold a NUL; it is put in here.
            auto text = expected.get<std::string>();
            if (auto at = text.find("\\u0000"); at != std::string::npos)
                text.replace(at, 6, std::string(1, '\0'));
            expected = text;
        }
        EXPECT_EQ(message["v"], expected) << message["v"].dump();
        // Integers stay integers, so the handlers may read them as such.
        EXPECT_EQ(message["v"].is_number_integer(), expected.is_number_integer());
        EXPECT_EQ(message["v"].is_number_float(), expected.is_number_float());
        // The next round again expects exactly one message and reads the first.
        bridge.handler->messages.clear();
    }

    // Only objects have members; anything else the page posts has none to read.
    const std::vector<std::pair<std::string, bool>> bodies = {
        {"{type: 'x'}", true},    {"Object.assign(Object.create(null), {type: 'x'})", true},
        {"[{type: 'x'}]", false}, {"'x'", false},
        {"null", false},          {"7", false},
        {"new Date(0)", false},
    };
    for (const auto& [expression, isObject] : bodies) {
        SCOPED_TRACE(expression);
        ASSERT_TRUE(evaluate(bridge.webView(), post(expression) + ", true"));
        ASSERT_TRUE(bridge.flush());
        ASSERT_EQ(bridge.handler->messages.size(), 1u);
        // An array and a Date are objects to JavaScript but not for isObject(), while an object
        // without a prototype is. The array does hold an object with a type, yet nothing of it is
        // read.
        EXPECT_EQ(bridge.handler->messages.front().isObject, isObject);
        EXPECT_EQ(bridge.handler->messages.front()["type"],
                  isObject ? nlohmann::json("x") : nlohmann::json("<absent>"));
        bridge.handler->messages.clear();
    }
}

// A large string stays in the page and is read in slices; smaller ones arrive
// converted, and what the handler does not ask for is never read.
TEST(WebKitPanelWebView, hands_a_large_string_over_to_be_read_in_slices) {
    BridgeView bridge;
    ASSERT_TRUE(bridge.load("<p>large</p>"));
    // 16 MiB of a pattern whose every position is checked.
    constexpr std::size_t size = 16u << 20;
    // 16 MiB is 16777216 characters, so the 16 letters are repeated 1048576 times. The two closing
    // signs bring the length to 16777218 and mark the end, so a cut tail would show.
    const std::string large = "'ABCDEFGHIJKLMNOP'.repeat(" + std::to_string(size / 16) + ") + '=='";
    // One message carries three sizes of trouble: the large text itself, a short piece of it
    // inside a nested object, and a string of 1000 characters that is still small enough to arrive
    // converted.
    ASSERT_TRUE(evaluate(bridge.webView(),
                         post("{type: 'import-media', base64: " + large + ", nested: {text: (" +
                              large + ").slice(0, 40)}, a: 'x'.repeat(1000)}") +
                             ", true"));
    ASSERT_TRUE(bridge.flush());
    ASSERT_EQ(bridge.handler->messages.size(), 1u);
    auto& message = bridge.handler->messages.front();
    EXPECT_EQ(message["type"], "import-media");
    EXPECT_EQ(message["nested"], "<not converted>");
    EXPECT_EQ(message["a"], std::string(1000, 'x'));
    ASSERT_TRUE(message.members.at("base64").largeString);
    auto& text = *message.members.at("base64").largeString;
    // The length is known before any slice has been read. The text is ASCII, so characters, code
    // units and bytes agree here.
    ASSERT_EQ(text.length(), size + 2);

    std::string read;
    constexpr std::size_t slice = 3u << 20;  // not a divisor: the last slice is short
    // A slice is 3145728 characters, which makes five full ones and a sixth of 16777218 - 15728640
    // = 1048578. The min() is needed for that last one, because a request reaching past the end
    // gives nothing at all.
    for (std::size_t offset = 0; offset < text.length(); offset += slice) {
        auto part = text.slice(offset, std::min(slice, text.length() - offset));
        ASSERT_TRUE(part.has_value()) << offset;
        read += *part;
    }
    ASSERT_EQ(read.size(), size + 2);
    // Checked in a loop that stops at the first wrong character, with one expectation at the end.
    // Position 17 must hold 'A' + 1 = 'B', so a slice that was lost, repeated or swapped out of
    // step with the pattern shows.
    bool intact = read.ends_with("==");
    for (std::size_t i = 0; intact && i < size; ++i)
        intact = read[i] == static_cast<char>('A' + i % 16);
    EXPECT_TRUE(intact);
    // Two characters are left at this offset and three are asked for: the answer is no value, not
    // a shortened text.
    EXPECT_FALSE(text.slice(size, 3).has_value());  // past the end
}

TEST(WebKitPanelWebView, slices_of_a_large_string_keep_its_characters) {
    BridgeView bridge;
    ASSERT_TRUE(bridge.load("<p>unicode</p>"));
    // "é", then a pair (U+1F600) at code units 2-3.
    ASSERT_TRUE(evaluate(bridge.webView(),
                         post("{a: '\\u00e9x\\uD83D\\uDE00' + 'y'.repeat(2000000)}") + ", true"));
    ASSERT_TRUE(bridge.flush());
    ASSERT_EQ(bridge.handler->messages.size(), 1u);
    ASSERT_TRUE(bridge.handler->messages.front().members.at("a").largeString);
    auto& a = *bridge.handler->messages.front().members.at("a").largeString;
    // Four code units go in and seven bytes come out: two for the accented letter, one for x and
    // four for the pair joined into one character.
    EXPECT_EQ(a.slice(0, 4), std::optional<std::string>("\xC3\xA9x\xF0\x9F\x98\x80"));
    // Cutting the pair leaves a surrogate alone: it reads as U+FFFD.
    EXPECT_EQ(a.slice(0, 3), std::optional<std::string>("\xC3\xA9x\xEF\xBF\xBD"));
    // Offsets count UTF-16 code units of the page's string, not bytes of the UTF-8 read so far:
    // the first y is at 4 although seven bytes come before it.
    EXPECT_EQ(a.slice(4, 2), std::optional<std::string>("yy"));
    // `a` refers into the message removed here, so it must not be used from this point on.
    bridge.handler->messages.clear();

    // A lone surrogate, however long the string, reads as U+FFFD too.
    ASSERT_TRUE(
        evaluate(bridge.webView(), post("{b: 'z\\uD800' + 'y'.repeat(2000000)}") + ", true"));
    ASSERT_TRUE(bridge.flush());
    ASSERT_EQ(bridge.handler->messages.size(), 1u);
    ASSERT_TRUE(bridge.handler->messages.front().members.at("b").largeString);
    auto& b = *bridge.handler->messages.front().members.at("b").largeString;
    const auto whole = b.slice(0, b.length());
    ASSERT_TRUE(whole.has_value());
    // The string has 2000002 code units. The z takes one byte, the replacement character three and
    // each y one, which makes 2000004.
    EXPECT_EQ(whole->size(), 2000000u + 4);
    EXPECT_TRUE(whole->starts_with("z\xEF\xBF\xBDy"));
}

TEST(WebKitPanelWebView, holds_its_handler_weakly) {
    BridgeView bridge;
    // The view was given the handler when the bridge was built, yet the test's pointer is the only
    // one that counts as an owner.
    EXPECT_EQ(bridge.handler.use_count(), 1);
    ASSERT_TRUE(bridge.load("<p>weak</p>"));
    std::weak_ptr<RecordingHandler> gone = bridge.handler;
    bridge.handler.reset();
    EXPECT_TRUE(gone.expired());
    // With the handler gone a post is dropped; the page and the view carry on.
    EXPECT_TRUE(evaluate(bridge.webView(), post("{type: 'open-external'}") + ", 'still here'"));
    // flush() is no use here, because it reads the messages through the handler that has just been
    // released. A fixed wait gives the post time to come through instead.
    runMainLoopFor(200ms);
    auto alive = evaluate(bridge.webView(), "document.title = 'alive'");
    EXPECT_TRUE(alive) << alive.error;
}

TEST(WebKitPanelWebView, without_a_trusted_origin_the_page_has_no_bridge) {
    // With no origin to trust, not even an inert bridge is put into the page: window.webkit itself
    // is missing.
    BridgeView bridge(std::nullopt);
    ASSERT_TRUE(bridge.load("<p>none</p>"));
    auto kind = evaluate(bridge.webView(), "typeof window.webkit");
    ASSERT_TRUE(kind) << kind.error;
    EXPECT_EQ(*kind.value, "undefined");
}

TEST(WebKitPanelWebView, accepts_only_the_top_document_of_the_trusted_origin) {
    // Registered before the cases run, because the last of them navigates to this page.
    serveTestPage("other.test/top.html", "<p>another origin</p>");
    struct Case {
        std::string name;
        std::function<testing::AssertionResult(BridgeView&)> show;
    };
    // The first four bases each differ from the trusted origin in one respect: host, a label in
    // front of the host, port or scheme. The last two cover a document without a base URL and one
    // that replaces a trusted page by navigation.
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
             // The result is not looked at; the wait for the new origin below decides whether the
             // navigation took place.
             evaluate(b.webView(), "location.href = 'quillora-test://other.test/top.html'");
             return waitForCondition(b.webView(),
                                     "location.origin === 'quillora-test://other.test' && "
                                     "document.readyState === 'complete'");
         }},
    };
    // One view serves all the cases, so each also shows that a refused document does not spoil the
    // bridge for the trusted page loaded after it.
    BridgeView bridge;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_TRUE(testCase.show(bridge));
        // The page sees the same bridge as anywhere, so it cannot tell it is refused.
        auto posted = evaluate(bridge.webView(),
                               post("{type: 'import-media', from: 'elsewhere'}") + "; 'posted'");
        // Had postMessage thrown, the evaluation would have failed and not reached the closing
        // 'posted'.
        ASSERT_TRUE(posted) << posted.error;
        EXPECT_EQ(*posted.value, "posted");
        // A sentinel posted from the refused document would be dropped with the rest, so there
        // would be nothing to wait for. The trusted page is loaded first and the flush is done
        // from there; whatever got through before would then be in the list.
        ASSERT_TRUE(bridge.load("<p>trusted again</p>"));
        ASSERT_TRUE(bridge.flush());
        EXPECT_TRUE(bridge.handler->messages.empty())
            << bridge.handler->messages.front()["from"].dump();
        bridge.handler->messages.clear();
    }
}

// A frame that tries every way to the bridge and tells the top page what happened.
std::string probeScript(const std::string& frame) {
    // The report has four entries in fixed order: the type of window.webkit, the frame's own
    // bridge, the parent's bridge and the parent's document. Each attempt has its own try, so one
    // refusal does not skip the next. The script uses only single quotes because one test puts it
    // unescaped into a double-quoted src attribute; the same goes for the frame name, which must
    // contain no quotes.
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
    // Only the double quote is replaced, as it alone would end the attribute. A character
    // reference already present in `html` is decoded by the parser along with these.
    for (char c : html) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
    return "srcdoc=\"" + escaped + "\"";
}

TEST(WebKitPanelWebView, frames_of_another_origin_sandboxed_or_opaque_cannot_post) {
    // This frame comes from another origin by its address. The sandboxed one has no
    // allow-same-origin and the data: one has an opaque origin, so three different reasons for
    // refusal are tried side by side.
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
    // A frame reports after its last attempt, so three reports mean that nothing more will be
    // posted when the flush below runs.
    ASSERT_TRUE(waitForCondition(bridge.webView(), "Object.keys(reports).length === 3"));
    auto reports = evaluate(bridge.webView(), "reports");
    ASSERT_TRUE(reports) << reports.error;
    // One entry for each step of probeScript(), in its order.
    const nlohmann::json refusedEverywhere = {"undefined", "no own bridge", "no parent bridge",
                                              "no parent document"};
    for (const char* frame : {"sandboxed", "other origin", "data"}) {
        EXPECT_EQ(reports.value->at(frame), refusedEverywhere) << frame;
    }
    ASSERT_TRUE(bridge.flush());
    EXPECT_TRUE(bridge.handler->messages.empty())
        << bridge.handler->messages.front()["from"].dump();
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
    // The frame finds no bridge on its own window, but the two steps through its parent succeed
    // because both documents share an origin.
    EXPECT_EQ(*reports.value,
              nlohmann::json({"undefined", "no own bridge", "parent", "parent document"}));
    ASSERT_TRUE(bridge.flush());
    // Exactly one: the frame tried twice under the same name, and only the attempt through the
    // parent may arrive.
    ASSERT_EQ(bridge.handler->messages.size(), 1u);
    EXPECT_EQ(bridge.handler->messages.front()["from"], "same origin");
}

TEST(WebKitPanelWebView, the_page_cannot_replace_or_bend_the_bridge) {
    // The page first keeps the real bridge, Promise and then, because its own checks need them
    // later. It next tries to replace, delete and redefine the bridge, and finally makes built-ins
    // such as CustomEvent, Promise and Reflect.apply throw, so that a bridge looking them up at
    // the time of a post would fail.
    BridgeView bridge;
    ASSERT_TRUE(bridge.load(
        "<script>"
        "const original = window.webkit;"
        "const OriginalPromise = Promise;"
        "const then = Promise.prototype.then;"
        "window.webkit = {messageHandlers: {}};"
        "delete window.webkit;"
        "try { Object.defineProperty(window, 'webkit', {value: {}}); } catch (e) {}"
        "try { window.webkit.messageHandlers.quillora = {postMessage() {}}; } catch (e) {}"
        "try { window.webkit.messageHandlers.quillora.postMessage = () => {}; } catch (e) {}"
        "window.CustomEvent = function () { throw new Error('bent'); };"
        "window.Promise = function () { throw new Error('bent'); };"
        "window.DOMException = function () { throw new Error('bent'); };"
        "EventTarget.prototype.dispatchEvent = function () { throw new Error('bent'); };"
        "EventTarget.prototype.addEventListener = function () { throw new Error('bent'); };"
        "Object.defineProperty(CustomEvent.prototype, 'detail', {get() { throw new Error('bent'); "
        "}});"
        "Reflect.apply = function () { throw new Error('bent'); };"
        "Reflect.getOwnPropertyDescriptor = function () { throw new Error('bent'); };"
        "Object.freeze = function () { throw new Error('bent'); };"
        "window.sameBridge = window.webkit === original;"
        "window.settled = 'no';"
        "window.probe = () => {"
        "  const r = window.webkit.messageHandlers.quillora.postMessage({type: 'still-works'});"
        "  window.isNativePromise = r instanceof OriginalPromise;"
        "  then.call(r, (v) => { settled = 'resolved ' + String(v); });"
        "};"
        "</script>"));
    // The identity is compared in the page after the attempts to replace it. The variable is set
    // late in that script, so an uncaught error on the way would leave it missing and fail here.
    auto same = evaluate(bridge.webView(), "sameBridge");
    ASSERT_TRUE(same) << same.error;
    EXPECT_EQ(*same.value, true);
    // The post is made only now, with the built-ins already replaced.
    ASSERT_TRUE(evaluate(bridge.webView(), "probe(), true"));
    ASSERT_TRUE(bridge.flush());
    ASSERT_EQ(bridge.handler->messages.size(), 1u);
    EXPECT_EQ(bridge.handler->messages.front()["type"], "still-works");
    EXPECT_TRUE(
        waitForCondition(bridge.webView(), "isNativePromise && settled === 'resolved undefined'"));
}

TEST(WebKitPanelWebView, document_open_keeps_the_bridge) {
    // document.open() clears the content but keeps the same window, so the bridge must neither
    // vanish nor refuse the post made in the same script right after close().
    BridgeView bridge;
    ASSERT_TRUE(bridge.load("<p>before</p>"));
    ASSERT_TRUE(evaluate(bridge.webView(),
                         "document.open(); document.write('<p>rewritten</p>'); document.close(); " +
                             post("{type: 'after-open'}") + ", true"));
    ASSERT_TRUE(bridge.flush());
    ASSERT_EQ(bridge.handler->messages.size(), 1u);
    EXPECT_EQ(bridge.handler->messages.front()["type"], "after-open");
}

// Every message names the document that posted it; an answer for a document
// runs there or nowhere.
TEST(WebKitPanelWebView, answers_run_only_in_the_document_that_asked) {
    serveTestPage("other.test/answers.html", "<p>another origin</p>");
    BridgeView bridge;
    // Expectations are used and not assertions, because a lambda that returns a value cannot
    // contain ASSERT macros. If nothing arrived the token is 0. The messages are cleared so that
    // the next call reads its own.
    const auto postedFrom = [&] {
        EXPECT_TRUE(evaluate(bridge.webView(), post("{type: 'ask'}") + ", true"));
        EXPECT_TRUE(bridge.flush());
        const auto document = bridge.handler->messages.empty()
                                  ? DocumentToken{0}
                                  : bridge.handler->messages.back().document;
        bridge.handler->messages.clear();
        return document;
    };
    // Marks are appended to a list in the page, so the test sees which answers ran, in which order
    // and whether one ran twice.
    const auto answer = [&](DocumentToken document, const std::string& mark) {
        bridge.view->evaluateJavaScriptInDocument(
            "window.answers = (window.answers || []).concat('" + mark + "')", document);
    };
    const auto answersSeen = [&] {
        // Scripts run in order: this one runs after any answer sent before it.
        auto seen = evaluate(bridge.webView(), "window.answers || []");
        // A failed evaluation becomes a string, which no comparison with a list accepts and which
        // puts the reason into the failure message.
        return seen ? *seen.value : nlohmann::json("error: " + seen.error);
    };

    ASSERT_TRUE(bridge.load("<p>first</p>"));
    const auto first = postedFrom();
    // Navigations within the document keep it.
    ASSERT_TRUE(evaluate(bridge.webView(), "history.pushState({}, '', '/elsewhere'); 1"));
    // The address has changed its path but the document is the same, so the token must be too; a
    // token derived from the URL would fail here and after the hash change below.
    EXPECT_EQ(postedFrom(), first);
    ASSERT_TRUE(evaluate(bridge.webView(), "location.hash = 'part'; 1"));
    EXPECT_EQ(postedFrom(), first);
    answer(first, "first");
    EXPECT_EQ(answersSeen(), nlohmann::json({"first"}));

    // A new document of the same origin is another document.
    ASSERT_TRUE(bridge.load("<p>second</p>"));
    const auto second = postedFrom();
    EXPECT_NE(second, first);
    // Sent before the valid answer on purpose: if it were run in the new document, the list would
    // read late, second.
    answer(first, "late");
    answer(second, "second");
    EXPECT_EQ(answersSeen(), nlohmann::json({"second"}));

    // A document of another origin gets nothing, whichever token is used.
    evaluate(bridge.webView(), "location.href = 'quillora-test://other.test/answers.html'");
    ASSERT_TRUE(waitForCondition(bridge.webView(),
                                 "location.origin === 'quillora-test://other.test' && "
                                 "document.readyState === 'complete'"));
    // The range runs from 0 to two past the second document's token, so it takes in the unset
    // value, that token and numbers no message has carried so far.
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
    // Nothing is returned to the test, so the effect is looked for in the page. Coming right after
    // the script that throws, it also shows that the error does not hold up the next one.
    bridge.view->evaluateJavaScript("window.__fromNative = 'seen by the page'");
    EXPECT_TRUE(waitForCondition(bridge.webView(), "window.__fromNative === 'seen by the page'"));

    ASSERT_TRUE(bridge.load("<p>no base</p>", std::nullopt));
    auto blank = evaluate(bridge.webView(), "location.href");
    ASSERT_TRUE(blank) << blank.error;
    EXPECT_EQ(*blank.value, "about:blank");
}

// Each test gets a fresh view with a recording delegate, two real files on disk and a page with a
// single and a multiple file input. The page counts change and cancel events, so a test can tell
// an accepted choice from a dismissed one.
class FileInputTest : public testing::Test {
  protected:
    void SetUp() override {
        bridge.view->setUIDelegate(delegate);
        // One name contains a space, which is escaped in the URI and has to come back as a space
        // in the name the page sees.
        for (const char* name : {"first clip.mp4", "second.mov"}) {
            const auto path = files.path() / name;
            // The stream is a temporary and is closed at the end of the statement, so the content
            // is written before the page can be given the file.
            std::ofstream(path) << "media";
            g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            // The string is copied into the list; the GLib buffer is freed at the end of each
            // round.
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
        // The count is taken before the click, so a request from an earlier chooser does not end
        // the wait. The earlier chooser must have been answered, as a second one does not open
        // beside it.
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
        // As with answersSeen(), an error turns into a string that cannot equal the expected list.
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
    // Both files are handed over at once, in the order of `uris`; the page must see them in that
    // order, which the names below confirm.
    delegate->completions[0](uris);
    EXPECT_TRUE(waitForCondition(bridge.webView(), "changes === 1"));
    EXPECT_EQ(namesIn("many"), nlohmann::json({"first clip.mp4", "second.mov"}));
}

TEST_F(FileInputTest, the_first_answer_counts_and_later_ones_are_ignored) {
    ASSERT_TRUE(open("one"));
    // A copy, so the same answer can be given three times. The first call chooses second.mov; if a
    // later one won, the name would be that of the first file or the list would be empty.
    auto completion = delegate->completions[0];
    completion(std::vector<std::string>{uris[1]});
    completion(std::vector<std::string>{uris[0]});
    completion(std::nullopt);
    EXPECT_TRUE(waitForCondition(bridge.webView(), "changes === 1"));
    // The first answer has already ended the wait above. This pause lets an effect of the two
    // later ones appear before the names and counts are read.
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
    // Four ways of ending a chooser without a usable file. Each must reach the page as a cancel,
    // including the last, where the completion is never called and letting go of it has to count
    // as the answer.
    const std::vector<Case> cases = {
        {"none", [](FileChooserCompletion& done) { done(std::nullopt); }},
        {"an empty list", [](FileChooserCompletion& done) { done(std::vector<std::string>{}); }},
        {"no file URI",
         [](FileChooserCompletion& done) {
             // Not a file URI, so it is no choice even though the list is not empty.
             done(std::vector<std::string>{"https://x.test/a.mp4"});
         }},
        {"the completion dropped unanswered", [](FileChooserCompletion& done) { done = nullptr; }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(open("one"));
        // Passed by reference, so the case that assigns nullptr drops the stored completion itself
        // and not a copy.
        cases[i].answer(delegate->completions.back());
        delegate->completions.back() = nullptr;
        // The counter runs on through the rounds: the first waits for 1, the fourth for 4. Only
        // with that cancel in the page is the chooser finished and the next one free to open.
        EXPECT_TRUE(waitForCondition(bridge.webView(), "cancels === " + std::to_string(i + 1)));
        EXPECT_EQ(namesIn("one"), nlohmann::json::array());
    }
    // Read once after the last round: none of the four endings may have raised a change event.
    auto changes = evaluate(bridge.webView(), "changes");
    EXPECT_EQ(*changes.value, 0);
}

}  // namespace
}  // namespace quillora::e2e

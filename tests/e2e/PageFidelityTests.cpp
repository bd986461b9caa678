// The vendor's page in the real panel, meeting the web view it was written
// for: postMessage gives a Promise, a value the panel never
// reads costs nothing and drops nothing, script dialogs answer at once and show
// nothing, and the page stays whatever is dropped on it or wherever it tries to
// go that the view cannot show.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "E2EEnvironment.h"
#include "GtkTestSupport.h"
#include "PanelHarness.h"
#include "support/Patience.h"

namespace quillora::e2e {
namespace {

using nlohmann::json;

constexpr const char* kPage = R"html(<!doctype html><meta charset=utf-8><title>page</title>
<body style="margin: 0"><div id=zone style="position: fixed; inset: 0"></div>
<a id=mail href="mailto:someone@quillora.test">mail</a>
<script>
window.marker = 'the page';
window.acks = [];
window.__quilloraImportAck = (id, ok) => acks.push([id, ok]);
// What each labelled post gave the page.
window.posts = {};
window.postAs = (label, body) => {
  const r = window.webkit.messageHandlers.quillora.postMessage(body);
  const entry = posts[label] = {promise: r instanceof Promise, state: 'pending'};
  if (!entry.promise) return;
  r.then((v) => { entry.state = 'resolved ' + String(v); },
         (e) => { entry.state = 'rejected ' + String(e && e.name); });
};
window.importBody = (id, text) =>
  ({type: 'import-media', ackId: id, name: id + '.txt', base64: btoa(text)});
</script>)html";

// The content of the one imported file whose name ends with `suffix`, if any.
std::optional<std::string> importedContent(const std::string& suffix) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(importFolder(), error)) {
        if (!entry.path().filename().string().ends_with(suffix)) continue;
        return test::readFile(entry.path());
    }
    return std::nullopt;
}

class PageFidelity : public testing::Test {
  protected:
    void SetUp() override {
        panel = openPanelOnEmptyImportFolder(kPage);
        ASSERT_TRUE(panel);
    }

    void run(const std::string& script,
             std::chrono::milliseconds limit = ::quillora::test::kPatience) {
        auto result = panel->evaluate(script + "; true", limit);
        ASSERT_TRUE(result) << script.substr(0, 200) << ": " << result.error;
    }

    json value(const std::string& expression) {
        auto result = panel->evaluate(expression);
        return result ? *result.value : json("error: " + result.error);
    }

    // Imports a good file and waits for its answer: everything posted before it
    // has been handled by then.
    testing::AssertionResult importSentinel(const std::string& id) {
        auto posted = panel->evaluate("postAs('" + id + "', importBody('" + id + "', 'x')), true");
        if (!posted) return testing::AssertionFailure() << posted.error;
        return panel->waitFor("acks.some(([id]) => id === '" + id + "')");
    }

    // The page is the one the panel loaded, its bridge still answers.
    void expectPageAndBridge(const std::string& id) {
        EXPECT_EQ(value("[marker, location.href]"),
                  json({"the page", panel->settings().panelOriginURL}));
        ASSERT_TRUE(importSentinel(id));
        EXPECT_EQ(value("acks.filter(([a]) => a === '" + id + "')"),
                  json::array({json::array({id, true})}));
    }

    std::unique_ptr<Panel> panel;
};

TEST_F(PageFidelity, values_json_has_no_kind_for_in_unread_members_are_no_reason_to_drop) {
    run("postAs('extras', Object.assign(importBody('extras', 'extra values'), {"
        "  when: new Date(), thumb: new Uint8Array([1, 2]), meta: new Map([[1, 2]]),"
        "  tags: new Set(['a']), count: 10n, failure: new Error('x'), pattern: /x/g,"
        "  cycle: (() => { const o = {}; o.o = o; return o; })(),"
        "  deep: (() => { let o = {}; for (let i = 0; i < 300; i++) o = {o}; return o; })()}))");
    ASSERT_TRUE(panel->waitFor("acks.length === 1"));
    EXPECT_EQ(value("acks"), json::array({json::array({"extras", true})}));
    EXPECT_EQ(importedContent("-extras.txt"), std::optional<std::string>("extra values"));
    ASSERT_TRUE(panel->waitFor("posts.extras.state !== 'pending'"));
    EXPECT_EQ(value("posts.extras"), json({{"promise", true}, {"state", "resolved undefined"}}));

    // A function anywhere makes the body one WebKit's own bridge does not take
    // at all: no message, and a promise that never settles.
    run("postAs('function', Object.assign(importBody('function', 'f'), {done: () => 1}))");
    ASSERT_TRUE(importSentinel("after"));
    runMainLoopFor(300ms);
    EXPECT_EQ(value("acks.map(([id]) => id)"), json({"extras", "after"}));
    EXPECT_EQ(value("posts.function"), json({{"promise", true}, {"state", "pending"}}));
    EXPECT_FALSE(importedContent("-function.txt"));
}

TEST_F(PageFidelity, a_lone_surrogate_in_base64_is_answered_false_whatever_the_texts_length) {
    // 2 Mi + 4 code units: read in slices. The surrogate in the first slice,
    // in the last, and in a short text read whole.
    run("const large = 'QUFB'.repeat(1 << 19);"
        "postAs('small', {type: 'import-media', ackId: 'small', name: 's.bin',"
        "                 base64: 'QUFB\\uD800QUF'});"
        "postAs('first', {type: 'import-media', ackId: 'first', name: 'f.bin',"
        "                 base64: 'QU\\uDC00B' + large});"
        "postAs('last', {type: 'import-media', ackId: 'last', name: 'l.bin',"
        "                base64: large + 'QUF\\uD800'});"
        "postAs('valid', {type: 'import-media', ackId: 'valid', name: 'v.bin',"
        "                 base64: large + 'QUFB'});");
    ASSERT_TRUE(panel->waitFor("acks.length === 4", ::quillora::test::kPatience))
        << value("acks").dump();
    EXPECT_EQ(value("acks"),
              json::array({json::array({"small", false}), json::array({"first", false}),
                           json::array({"last", false}), json::array({"valid", true})}));
    EXPECT_FALSE(importedContent("-s.bin"));
    EXPECT_FALSE(importedContent("-f.bin"));
    EXPECT_FALSE(importedContent("-l.bin"));
    const auto valid = importedContent("-v.bin");
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->size(), (std::size_t{1} << 19) * 3 + 3);
}

// The member names of every message that reaches this process on the channel,
// seen beside the panel's own handler.
class ChannelTap {
  public:
    explicit ChannelTap(WebKitWebView* view)
        : manager_(webkit_web_view_get_user_content_manager(view)),
          id_(g_signal_connect(manager_, "script-message-received::quillora", G_CALLBACK(onMessage),
                               this)) {}
    ~ChannelTap() { g_signal_handler_disconnect(manager_, id_); }
    ChannelTap(const ChannelTap&) = delete;
    ChannelTap& operator=(const ChannelTap&) = delete;

    const std::vector<std::set<std::string>>& messages() const { return messages_; }

  private:
    static void onMessage(WebKitUserContentManager*, JSCValue* value, gpointer self) {
        std::set<std::string> names;
        if (jsc_value_is_object(value)) {
            g_auto(GStrv) properties = jsc_value_object_enumerate_properties(value);
            for (GStrv name = properties; name && *name; ++name) names.insert(*name);
        }
        static_cast<ChannelTap*>(self)->messages_.push_back(std::move(names));
    }

    WebKitUserContentManager* manager_;
    gulong id_;
    std::vector<std::set<std::string>> messages_;
};

TEST_F(PageFidelity, huge_values_nobody_reads_never_reach_the_panel) {
    // What the panel never reads is never copied into its process, so it
    // cannot hold the main loop however large it is.
    ChannelTap tap(panel->webView());
    run("postAs('unknown', {type: 'no-such-type', list: new Array(1e6).fill(1)});"
        "postAs('array', Object.assign(importBody('array', 'array'),"
        "                              {list: new Array(1e6).fill(7)}));"
        "postAs('keys', Object.assign(importBody('keys', 'keys'), {index: Object.fromEntries("
        "  Array.from({length: 1e6}, (_, i) => ['k' + i, i]))}));",
        ::quillora::test::kPatience);
    ASSERT_TRUE(panel->waitFor("acks.length === 2", ::quillora::test::kPatience));
    EXPECT_EQ(value("acks"),
              json::array({json::array({"array", true}), json::array({"keys", true})}));
    EXPECT_EQ(importedContent("-array.txt"), std::optional<std::string>("array"));
    EXPECT_EQ(importedContent("-keys.txt"), std::optional<std::string>("keys"));
    ASSERT_TRUE(panel->waitFor("Object.values(posts).every((p) => p.state !== 'pending')"));
    EXPECT_EQ(value("Object.values(posts).map((p) => p.state)"),
              json({"resolved undefined", "resolved undefined", "resolved undefined"}));

    const std::set<std::string> importMembers = {"type", "ackId", "name", "base64"};
    std::size_t imports = 0;
    for (const auto& members : tap.messages()) {
        EXPECT_FALSE(members.contains("list") || members.contains("index"))
            << "an unread member crossed into the panel";
        if (members == importMembers) ++imports;
    }
    EXPECT_EQ(imports, 2u);
}

// The web view's children and the toplevel windows: a dialog would add one.
std::pair<std::vector<std::string>, guint> widgetsAround(GtkWidget* webView) {
    std::vector<std::string> children;
    for (GtkWidget* child = gtk_widget_get_first_child(webView); child;
         child = gtk_widget_get_next_sibling(child))
        children.emplace_back(G_OBJECT_TYPE_NAME(child));
    GListModel* toplevels = gtk_window_get_toplevels();
    return {children, g_list_model_get_n_items(toplevels)};
}

TEST_F(PageFidelity, script_dialogs_answer_at_once_and_show_nothing) {
    const auto before = widgetsAround(panel->webViewWidget());
    auto answers = panel->evaluate("[alert('a'), confirm('b'), prompt('c', 'default')]",
                                   ::quillora::test::kPatience);
    ASSERT_TRUE(answers) << answers.error;
    EXPECT_EQ(*answers.value, json({nullptr, false, nullptr}));
    runMainLoopFor(200ms);
    EXPECT_EQ(widgetsAround(panel->webViewWidget()), before);
    expectPageAndBridge("after-dialogs");
}

TEST_F(PageFidelity, a_page_that_asks_before_it_is_left_is_left_without_a_dialog) {
    const auto before = widgetsAround(panel->webViewWidget());
    // A navigation within the page's process: WebKitGTK asks before this one
    // (it does not for one to another site).
    run("addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'stay'; });"
        "location.href = 'about:blank'");
    EXPECT_TRUE(panel->waitFor("location.href === 'about:blank'", ::quillora::test::kPatience));
    EXPECT_EQ(widgetsAround(panel->webViewWidget()), before);
}

TEST_F(PageFidelity, a_navigation_the_view_cannot_show_leaves_the_page_and_its_bridge) {
    struct Case {
        const char* name;
        std::function<void()> navigate;
    };
    const std::vector<Case> cases = {
        {"mailto: from the page", [&] { run("location.href = 'mailto:someone@quillora.test'"); }},
        {"a mailto: link clicked", [&] { run("document.getElementById('mail').click()"); }},
        {"an unknown scheme", [&] { run("location.href = 'no-such-scheme:anything'"); }},
        {"a local file",
         [&] { webkit_web_view_load_uri(panel->webView(), "file:///etc/hostname"); }},
    };
    int n = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.navigate();
        runMainLoopFor(1s);
        expectPageAndBridge("after-" + std::to_string(++n));
    }
    // Every other navigation keeps WebKit's default.
    serveTestPage("other.test/next.html", "<p>next</p>");
    run("location.href = 'quillora-test://other.test/next.html'");
    EXPECT_TRUE(panel->waitFor("location.origin === 'quillora-test://other.test'",
                               ::quillora::test::kPatience));
}

// A window of the test's own that offers a file as a GTK file manager does: a
// list of files, the file, and its text/uri-list line, to copy.
class FileDragSource {
  public:
    explicit FileDragSource(const std::filesystem::path& file) {
        g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
        g_autofree gchar* uri = g_file_get_uri(location);
        const std::string uriList = std::string(uri) + "\r\n";
        g_autoptr(GBytes) bytes = g_bytes_new(uriList.data(), uriList.size());
        GFile* files[] = {location};
        GdkFileList* list = gdk_file_list_new_from_array(files, G_N_ELEMENTS(files));
        GdkContentProvider* parts[] = {
            gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, list),
            gdk_content_provider_new_typed(G_TYPE_FILE, location),
            gdk_content_provider_new_for_bytes("text/uri-list", bytes),
        };
        g_boxed_free(GDK_TYPE_FILE_LIST, list);
        g_autoptr(GdkContentProvider) content =
            gdk_content_provider_new_union(parts, G_N_ELEMENTS(parts));
        GtkDragSource* source = gtk_drag_source_new();
        gtk_drag_source_set_content(source, content);
        gtk_drag_source_set_actions(source, GDK_ACTION_COPY);
        g_signal_connect(source, "drag-end", G_CALLBACK(onDragEnd), &ended);
        GtkWidget* label = gtk_label_new("a file");
        gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
        window = gtk::test::showWindow(label, 200, 100, "file source");
    }
    ~FileDragSource() { gtk_window_destroy(window); }
    FileDragSource(const FileDragSource&) = delete;
    FileDragSource& operator=(const FileDragSource&) = delete;

    GtkWindow* window = nullptr;
    bool ended = false;

  private:
    static void onDragEnd(GtkDragSource*, GdkDrag*, gboolean, gpointer ended) {
        *static_cast<bool*>(ended) = true;
    }
};

void pointer(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), gtk::test::xdotool());
    ASSERT_EQ(gtk::test::runWhileSpinning(arguments), 0);
}

TEST_F(PageFidelity, a_file_dropped_on_the_page_reaches_its_handler_and_never_replaces_it) {
    struct Case {
        const char* name;
        const char* handlers;  // the page's own, if any
        bool handled;
    };
    // Without a drop handler first: handlers, once added, stay with the page.
    // That page only counts the drag passing over it, which changes nothing of
    // what WebKit does with the drop.
    const Case cases[] = {
        {"a page without one",
         "window.passes = 0; addEventListener('dragover', () => passes++, {passive: true});",
         false},
        {"a page with a drop handler",
         "window.dropped = [];"
         "zone.addEventListener('dragover', (e) => e.preventDefault());"
         "zone.addEventListener('drop', (e) => dropped.push([...e.dataTransfer.types]));",
         true},
    };
    gtk::test::TemporaryDirectory files;
    // A file the view could show in place of the page.
    const auto file = files.write("dropped notes.txt", "notes the view could show");
    constexpr int kPanelX = 300;
    gtk::test::moveWindow(panel->window(), kPanelX, 0);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        if (*testCase.handlers) run(testCase.handlers);
        FileDragSource source(file);
        gtk::test::moveWindow(source.window, 0, 0);

        // The web view's middle, on the root window.
        GtkWidget* webView = panel->webViewWidget();
        graphene_point_t middle;
        const graphene_point_t centre = GRAPHENE_POINT_INIT(gtk_widget_get_width(webView) / 2.0f,
                                                            gtk_widget_get_height(webView) / 2.0f);
        ASSERT_TRUE(
            gtk_widget_compute_point(webView, GTK_WIDGET(panel->window()), &centre, &middle));
        double surfaceX = 0, surfaceY = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(panel->window()), &surfaceX, &surfaceY);
        const int dropX = kPanelX + static_cast<int>(middle.x + surfaceX);
        const int dropY = static_cast<int>(middle.y + surfaceY);

        const int pressX = 100, pressY = 50;
        pointer({"mousemove", std::to_string(pressX), std::to_string(pressY)});
        runMainLoopFor(50ms);
        pointer({"mousedown", "1"});
        // In steps, so the drag protocol sees the pointer travel.
        for (int step = 1; step <= 10; ++step) {
            pointer({"mousemove", std::to_string(pressX + (dropX - pressX) * step / 10),
                     std::to_string(pressY + (dropY - pressY) * step / 10)});
            runMainLoopFor(60ms);
        }
        pointer({"mouseup", "1"});
        ASSERT_TRUE(runMainLoopUntil([&] { return source.ended; }, ::quillora::test::kPatience))
            << "the drag never ended";
        if (!testCase.handled) {
            EXPECT_EQ(value("passes > 0"), true) << "the drag never reached the page";
        } else {
            ASSERT_TRUE(panel->waitFor("dropped.length === 1", ::quillora::test::kPatience));
            // WebKitGTK hands a page a dragged file as its URI (the list of
            // files stays empty, as in a bare web view).
            EXPECT_EQ(value("dropped[0].includes('text/uri-list')"), true) << value("dropped");
        }
        // Time for a navigation to the file, had one started.
        runMainLoopFor(2s);
        expectPageAndBridge(std::string("after-") + (testCase.handled ? "handled" : "unhandled"));
    }
}

}  // namespace
}  // namespace quillora::e2e

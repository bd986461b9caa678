/*
 * Lets straight-line test code wait for asynchronous WebKit work by turning the default main
 * context. evaluate starts a script and runs the loop until the callback has filled a shared
 * record; waitForCondition repeats that until the answer is true. A Panel writes a bundle to a
 * temporary folder, has the runtime create the controller from it and puts that in a window, after
 * which waitUntilLoaded should succeed before a test uses the page. Pages for the test scheme come
 * from a map guarded by a mutex.
 */
#include "PanelHarness.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "E2EEnvironment.h"
#include "GtkWidgetHandle.h"

namespace quillora::e2e {

namespace {

// Must keep its source alive: if it removed itself, a blocking iteration could sleep past the
// deadline, and g_source_remove would later get an id that is gone.
gboolean keepTicking(gpointer) { return G_SOURCE_CONTINUE; }

struct PendingScript {
    bool done = false;
    ScriptResult result;
};

void onScriptEvaluated(GObject* source, GAsyncResult* asyncResult, gpointer data) {
    // Takes over the heap-allocated shared_ptr that evaluate passed as user data, so it is freed
    // on every path out of here.
    std::unique_ptr<std::shared_ptr<PendingScript>> holder(
        static_cast<std::shared_ptr<PendingScript>*>(data));
    auto& pending = **holder;
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), asyncResult, &error);
    if (!value) {
        pending.result.error = error ? error->message : "the script gave no value";
    } else if (jsc_value_is_undefined(value)) {
        // Stores a JSON null, not an empty optional, so a script that yields undefined still
        // counts as a success.
        pending.result.value = nullptr;
    } else {
        g_autofree char* json = jsc_value_to_json(value, 0);
        // The false turns parse exceptions off; malformed text comes back as a discarded value,
        // and no C++ exception unwinds through the C callback.
        auto parsed = nlohmann::json::parse(json ? json : "null", nullptr, false);
        if (parsed.is_discarded()) {
            pending.result.error = "the script's value is not JSON";
        } else {
            pending.result.value = std::move(parsed);
        }
    }
    pending.done = true;
}

std::mutex& pagesMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::string>& pages() {
    static std::map<std::string, std::string> served;
    return served;
}

void onTestSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(kTestScheme) + "://";
    std::string key = uri.starts_with(prefix) ? uri.substr(prefix.size()) : uri;
    std::optional<std::string> html;
    {
        std::lock_guard lock(pagesMutex());
        if (auto found = pages().find(key); found != pages().end()) html = found->second;
    }
    if (!html) {
        g_autoptr(GError) error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no test page %s", key.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    const gsize size = html->size();
    // The stream gets its own copy, released with g_free, because it may be read after the local
    // string is gone.
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(
        g_memdup2(html->data(), size), static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), "text/html");
}

// Searches depth first, starting with the widget itself, and takes the first label in child order.
GtkLabel* firstLabelIn(GtkWidget* widget) {
    if (!widget) return nullptr;
    if (GTK_IS_LABEL(widget)) return GTK_LABEL(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (auto* label = firstLabelIn(child)) return label;
    }
    return nullptr;
}

}  // namespace

bool runMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The tick wakes the loop so the deadline is seen even when nothing happens.
    const guint tick = g_timeout_add(10, keepTicking, nullptr);
    // Checked once before the loop turns, so a condition that already holds succeeds even with a
    // limit of zero.
    bool result = done();
    while (!result && std::chrono::steady_clock::now() < deadline) {
        // TRUE blocks until some source is ready, which spares the CPU; the tick bounds that wait
        // to roughly 10 ms.
        g_main_context_iteration(nullptr, TRUE);
        result = done();
    }
    g_source_remove(tick);
    return result;
}

// The condition never holds, so this lasts the whole duration while events are still dispatched,
// which a plain sleep would not do.
void runMainLoopFor(std::chrono::milliseconds duration) {
    runMainLoopUntil([] { return false; }, duration);
}

ScriptResult evaluate(WebKitWebView* view, std::string_view script,
                      std::chrono::milliseconds limit) {
    // Has two owners, this frame and the copy handed to the callback. After a time-out the
    // callback may still arrive, and it then writes into memory its own copy keeps alive.
    auto pending = std::make_shared<PendingScript>();
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, onScriptEvaluated,
                                        new std::shared_ptr<PendingScript>(pending));
    if (!runMainLoopUntil([&] { return pending->done; }, limit)) {
        ScriptResult timedOut;
        timedOut.error = "the script did not finish in time";
        return timedOut;
    }
    return pending->result;
}

testing::AssertionResult waitForCondition(WebKitWebView* view, std::string_view condition,
                                          std::chrono::milliseconds limit) {
    // The double negation gives a real boolean to compare with JSON true, and the parentheses keep
    // a condition like "a || b" whole.
    const std::string script = "!!(" + std::string(condition) + ")";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ScriptResult last;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        // Passing the time left keeps one hanging script from outlasting the overall limit. An
        // exception is not final: the condition is tried again, and only the last error is
        // reported.
        last = evaluate(view, script, left);
        if (last.value && *last.value == true) return testing::AssertionSuccess();
        runMainLoopFor(20ms);
    }
    return testing::AssertionFailure()
           << "still not true after " << limit.count() << " ms: " << condition
           << (last.error.empty() ? "" : " (last error: " + last.error + ")");
}

void writeBundle(const std::filesystem::path& root, std::string_view pageHtml,
                 std::string_view principalClass) {
    std::filesystem::create_directories(root / "Resources" / "panel");
    nlohmann::json manifest = {
        {"bundleIdentifier", "com.quillora.editor-plugins.WorkflowExtension"},
        {"displayName", "Quillora"},
        {"extension",
         {{"pointIdentifier", "com.quillora.workflow-extension"},
          {"principalClass", std::string(principalClass)}}},
    };
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the bundle is read.
    std::ofstream(root / "manifest.json", std::ios::binary | std::ios::trunc) << manifest.dump(2);
    std::ofstream(root / "Resources" / "panel" / "index.html", std::ios::binary | std::ios::trunc)
        << pageHtml;
}

void registerTestScheme() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kTestScheme, onTestSchemeRequest, nullptr,
                                           nullptr);
    // A secure scheme, so https pages may frame it without mixed-content blocking.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kTestScheme);
}

void serveTestPage(const std::string& hostAndPath, std::string html) {
    std::lock_guard lock(pagesMutex());
    pages()[hostAndPath] = std::move(html);
}

Panel::Panel(PanelOptions options) : settings_(std::move(options.settings)) {
    const auto bundleRoot = bundleDirectory_.path() / std::string(runtime::kBundleName);
    writeBundle(bundleRoot, options.pageHtml);

    services_ = runtime::productionServices();
    // Has to come before registerClass, which is given the services the controller is to use.
    if (options.adjustServices) options.adjustServices(services_);

    ViewControllerRegistry registry;
    WorkflowExtensionViewController::registerClass(registry, services_, settings_);
    auto created = runtime::makePrincipalController(registry, Bundle(bundleRoot));
    if (!created) {
        ADD_FAILURE() << "the panel did not start: " << created.error().message;
        // Leaves controller_ and window_ null. waitUntilLoaded and window() allow for that, but
        // controller() and the widget accessors dereference the pointer unchecked.
        return;
    }
    auto controller = *created;
    controller_ = std::dynamic_pointer_cast<WorkflowExtensionViewController>(controller);
    window_ = std::make_unique<runtime::PanelWindow>(std::move(controller), [] {});
}

Panel::~Panel() {
    // The window goes before this object's hold on the controller; the services, settings and
    // bundle folder outlive both, since members are destroyed after this body.
    window_.reset();
    controller_.reset();
}

testing::AssertionResult Panel::waitUntilLoaded(std::chrono::milliseconds limit) {
    if (!controller_ || !controller_->webView())
        return testing::AssertionFailure() << "the panel has no web view";
    const auto origin =
        nlohmann::json(settings_.panelOriginURL.substr(0, settings_.panelOriginURL.size() - 1))
            .dump();
    return waitFor("document.readyState === 'complete' && location.origin === " + origin, limit);
}

GtkWindow* Panel::window() const { return window_ ? window_->window() : nullptr; }

GtkWidget* Panel::rootWidget() const { return gtk::gtkWidgetOf(*controller_->view()); }

GtkWidget* Panel::webViewWidget() const { return gtk::gtkWidgetOf(*controller_->webView()); }

GtkWidget* Panel::trayWidget() const { return gtk::gtkWidgetOf(controller_->mediaTray().widget()); }

std::string Panel::trayCaption() const {
    GtkLabel* label = firstLabelIn(trayWidget());
    return label ? gtk_label_get_text(label) : "";
}

std::unique_ptr<Panel> openPanelOnEmptyImportFolder(std::string pageHtml) {
    std::error_code ignored;
    // Runs before the panel exists, so files from an earlier test are not there when it starts. A
    // folder that is already missing is fine.
    std::filesystem::remove_all(importFolder(), ignored);
    PanelOptions options;
    options.pageHtml = std::move(pageHtml);
    auto panel = std::make_unique<Panel>(std::move(options));
    if (auto loaded = panel->waitUntilLoaded(); !loaded) {
        ADD_FAILURE() << loaded.message();
        // The panel is destroyed on this return, so callers must check for null before using the
        // result.
        return nullptr;
    }
    return panel;
}

}  // namespace quillora::e2e

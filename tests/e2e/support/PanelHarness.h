#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PanelRuntime.h"
#include "WorkflowExtension/Settings.h"
#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "support/Patience.h"
#include "support/TemporaryDirectory.h"
#include "support/TestSettings.h"

// Drives the real panel (GTK, WebKitGTK, the GTK desktop) inside a test process.
namespace quillora::e2e {

using namespace std::chrono_literals;

// Turns the default main context until `done` holds or `limit` passes; whether
// it holds. The limit only keeps a broken test from hanging.
bool runMainLoopUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = ::quillora::test::kPatience);
void runMainLoopFor(std::chrono::milliseconds duration);

struct ScriptResult {
    std::optional<nlohmann::json> value;  // the script's value as JSON (undefined reads as null)
    std::string error;                    // the exception's message, or a time-out
    explicit operator bool() const { return value.has_value(); }
};

// Evaluates `script` in the page's world and waits for its value.
ScriptResult evaluate(WebKitWebView* view, std::string_view script,
                      std::chrono::milliseconds limit = ::quillora::test::kPatience);
// Evaluates `condition` until it is truthy; fails with the condition and the last answer.
testing::AssertionResult waitForCondition(
    WebKitWebView* view, std::string_view condition,
    std::chrono::milliseconds limit = ::quillora::test::kPatience);

using test::TemporaryDirectory;

using test::testSettings;

// A bundle laid out as the shipped one, with the test's own page.
void writeBundle(const std::filesystem::path& root, std::string_view pageHtml,
                 std::string_view principalClass = WorkflowExtensionViewController::className);

// Pages at "quillora-test://<host>/<path>": a second origin for frames and
// navigations, with no network. Served by the default web context to every web
// view of the process; register pages before a web view asks for them.
inline constexpr const char* kTestScheme = "quillora-test";
void registerTestScheme();  // once, by main()
void serveTestPage(const std::string& hostAndPath, std::string html);

struct PanelOptions {
    Settings settings = testSettings();
    std::string pageHtml;
    // Replaces services before the panel is created (a keyring store on a
    // private bus, an HTTP session that trusts a test CA...). The default is the
    // production composition.
    std::function<void(PlatformServices&)> adjustServices;
};

// One panel in its window, started as the runtime starts it: the controller
// created by the class name in the test bundle's manifest, then loadView and
// viewDidLoad, its root view in a top-level window.
class Panel {
  public:
    explicit Panel(PanelOptions options);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Waits until the page has loaded under the panel's origin.
    testing::AssertionResult waitUntilLoaded(
        std::chrono::milliseconds limit = ::quillora::test::kPatience);

    WorkflowExtensionViewController& controller() const { return *controller_; }
    const PlatformServices& services() const { return services_; }
    const Settings& settings() const { return settings_; }
    GtkWindow* window() const;
    GtkWidget* rootWidget() const;
    GtkWidget* webViewWidget() const;
    WebKitWebView* webView() const { return WEBKIT_WEB_VIEW(webViewWidget()); }
    GtkWidget* trayWidget() const;
    // The text the tray's label shows.
    std::string trayCaption() const;

    ScriptResult evaluate(std::string_view script,
                          std::chrono::milliseconds limit = ::quillora::test::kPatience) const {
        return e2e::evaluate(webView(), script, limit);
    }
    testing::AssertionResult waitFor(
        std::string_view condition,
        std::chrono::milliseconds limit = ::quillora::test::kPatience) const {
        return waitForCondition(webView(), condition, limit);
    }

  private:
    TemporaryDirectory bundleDirectory_;
    Settings settings_;
    PlatformServices services_;
    std::shared_ptr<WorkflowExtensionViewController> controller_;
    std::unique_ptr<runtime::PanelWindow> window_;
};

// A panel showing `pageHtml`, loaded, over an empty import folder; none (and a
// failure of the test) when the page did not load.
std::unique_ptr<Panel> openPanelOnEmptyImportFolder(std::string pageHtml);

}  // namespace quillora::e2e

#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "GLibPtr.h"
#include "WindowState.h"
#include "quillora/platform/Bundle.h"
#include "quillora/platform/Error.h"
#include "quillora/platform/Platform.h"
#include "quillora/platform/ViewController.h"

// The part of the editor's extension runtime that the panel process needs: find
// the principal controller class that the bundle's manifest names, create it,
// and host its view in a window.
namespace quillora::runtime {

inline constexpr std::string_view kBundleName = "QuilloraWorkflowExtension.bundle";
inline constexpr const char* kWindowTitle = "Quillora";
// The product icon, installed under the panel's desktop id (the desktop entry
// names it too).
inline constexpr const char* kWindowIconName = QUILLORA_PANEL_APP_ID;

// What the command line asks for; a plain start asks for nothing.
struct LaunchOptions {
    // Shown instead of the bundled page, under the same base URL and rules.
    std::optional<std::filesystem::path> page;
    // The inspector in the page's context menu and the page's console
    // messages on the terminal; on with `page` only.
    bool developerTools = false;
    bool showUsage = false;
    bool showVersion = false;
    // Started by the session bus (D-Bus activation): wait for it to say what
    // to do rather than showing the panel at once.
    bool service = false;
};

inline constexpr std::string_view kUsage =
    "Usage: QuilloraWorkflowExtension [--page FILE]\n"
    "Shows the Quillora panel. One panel runs per session: starting it again brings\n"
    "the open panel to the front.\n"
    "\n"
    "  --page FILE  show FILE instead of the bundled page, under the panel's origin and rules,\n"
    "               with the developer tools on, in a panel of its own beside any other\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n";

// Why no display could be opened, from the environment GTK read: one line.
std::string missingDisplayMessage(const char* waylandDisplay, const char* x11Display,
                                  const char* runtimeDirectory);

// Every failure below says why the runtime cannot start in one line of text
// (`Error::message`).

// The arguments after the program's name. A failure is a misuse of the
// command line (`usage`, exit status 2).
Result<LaunchOptions> parseCommandLine(std::span<const std::string> arguments);

// The bundle to start from: the page of `options` in place of the bundled one,
// once it is known to be readable UTF-8 text.
Result<Bundle> bundleForLaunch(const Bundle& bundle, const LaunchOptions& options);

// Turns the controller's developer tools on or off: the inspector and the
// page's console messages on the terminal. Call after viewDidLoad.
void setDeveloperTools(ViewController& controller, bool on);

// "extension.principalClass" of the bundle's manifest.json.
Result<std::string> principalClassName(const Bundle& bundle);

// The principal controller, created by its plain class name with no view
// description and the bundle.
Result<std::shared_ptr<ViewController>> makePrincipalController(
    const ViewControllerRegistry& registry, const Bundle& bundle, const std::string& className);
// The same, with the class the bundle's manifest names.
Result<std::shared_ptr<ViewController>> makePrincipalController(
    const ViewControllerRegistry& registry, const Bundle& bundle);

// The real platform: GLib main queue, GTK views, the Secret Service, the shared
// libcurl session, the GTK desktop and the system clock.
PlatformServices productionServices();

// One controller in one top-level window. Opening calls loadView and
// viewDidLoad; closing the window releases the controller, then calls
// `onClosed`. Main thread only.
class PanelWindow {
  public:
    // With an `application`, the window belongs to it: it carries the
    // application's id (the Wayland app_id) and keeps it running while open.
    // With a `stateFile`, the window's size and maximised state are restored
    // from it and kept in it.
    PanelWindow(std::shared_ptr<ViewController> controller, std::function<void()> onClosed,
                GtkApplication* application = nullptr,
                std::optional<std::filesystem::path> stateFile = std::nullopt);
    // Destroys the window if it is still open, without calling `onClosed`.
    ~PanelWindow();
    PanelWindow(const PanelWindow&) = delete;
    PanelWindow& operator=(const PanelWindow&) = delete;

    GtkWindow* window() const { return window_.get(); }
    // None once the window has closed.
    const std::shared_ptr<ViewController>& controller() const { return controller_; }
    bool isOpen() const { return controller_ != nullptr; }

  private:
    static gboolean onCloseRequest(GtkWindow* window, PanelWindow* self);
    void release();

    std::shared_ptr<ViewController> controller_;
    std::function<void()> onClosed_;
    GObjectPtr<GtkWindow> window_;
    std::unique_ptr<WindowStateKeeper> state_;
    SignalConnection closeRequest_;
    bool closed_ = false;  // GTK destroys a window that the user closed
};

// The panel process from start to end; the exit status.
int runExtensionMain(int argc, char** argv);

}  // namespace quillora::runtime

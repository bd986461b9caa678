#include "PanelRuntime.h"

#include <glib-unix.h>
#include <sys/resource.h>
#include <webkit/webkit.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "CurlHttpSession.h"
#include "DesktopColorScheme.h"
#include "GLibMainQueue.h"
#include "GtkDesktop.h"
#include "GtkViewFactory.h"
#include "GtkWidgetHandle.h"
#include "LibsecretStore.h"
#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "quillora/platform/UTF8.h"

namespace quillora::runtime {

namespace {

// Text from the bundle may hold anything; a failure stays one printable line.
std::string oneLine(std::string_view text) {
    constexpr std::size_t limit = 200;
    std::string line;
    for (char c : text.substr(0, limit)) {
        line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
    if (text.size() > limit) line += "...";
    return line;
}

Error fail(std::string_view message, ErrorCode code = ErrorCode::failed) {
    return Error{code, oneLine(message)};
}

Error misuse(std::string_view message) { return fail(message, ErrorCode::usage); }

}  // namespace

Result<LaunchOptions> parseCommandLine(std::span<const std::string> arguments) {
    LaunchOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string page;
        if (argument == "--help" || argument == "-h") {
            options.showUsage = true;
            continue;
        }
        if (argument == "--version") {
            options.showVersion = true;
            continue;
        }
        // What the session bus starts the panel with (its service file).
        if (argument == "--gapplication-service") {
            options.service = true;
            continue;
        }
        if (argument == "--page") {
            if (i + 1 == arguments.size()) return misuse("--page needs a file");
            page = arguments[++i];
        } else if (argument.starts_with("--page=")) {
            page = argument.substr(7);
        } else {
            return misuse((argument.starts_with("-") ? "unknown option " : "unexpected argument ") +
                          argument);
        }
        if (page.empty()) return misuse("--page needs a file");
        if (options.page) return misuse("--page is given more than once");
        std::error_code error;
        auto absolute = std::filesystem::absolute(page, error);
        options.page = error ? std::filesystem::path(page) : std::move(absolute);
        options.developerTools = true;
    }
    return options;
}

std::string missingDisplayMessage(const char* waylandDisplay, const char* x11Display,
                                  const char* runtimeDirectory) {
    const auto set = [](const char* value) { return value && *value; };
    if (!set(waylandDisplay) && !set(x11Display))
        return "cannot open a display: neither WAYLAND_DISPLAY nor DISPLAY is set";
    std::string message = "cannot open a display (";
    if (set(waylandDisplay)) {
        message += "WAYLAND_DISPLAY=" + oneLine(waylandDisplay);
        // A relative socket name is looked up in the runtime directory.
        if (waylandDisplay[0] != '/' && !set(runtimeDirectory))
            message += " but XDG_RUNTIME_DIR is not set";
    }
    if (set(x11Display)) {
        if (set(waylandDisplay)) message += ", ";
        message += "DISPLAY=" + oneLine(x11Display);
    }
    return message + ")";
}

Result<Bundle> bundleForLaunch(const Bundle& bundle, const LaunchOptions& options) {
    if (!options.page) return bundle;
    const auto& page = *options.page;
    std::error_code error;
    if (!std::filesystem::is_regular_file(page, error)) {
        return fail("the page " + page.string() + " is not a readable file");
    }
    std::ifstream file(page, std::ios::binary);
    if (!file) return fail("cannot read the page " + page.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    // The panel would show nothing at all for either; a developer hears why.
    if (file.bad()) return fail("cannot read the page " + page.string());
    if (!isValidUTF8(text.str())) return fail("the page " + page.string() + " is not UTF-8 text");
    return bundle.withResource("index", "html", "panel", page);
}

void setDeveloperTools(ViewController& controller, bool on) {
    auto* panel = dynamic_cast<WorkflowExtensionViewController*>(&controller);
    WebView* webView = panel ? panel->webView() : nullptr;
    if (!webView) return;
    // WebKitGTK's only inspector switch also puts "Inspect Element" into every
    // user's context menu, so a plain start keeps it off.
    webView->setInspectable(on);
    GtkWidget* widget = gtk::gtkWidgetOf(*webView);
    if (widget && WEBKIT_IS_WEB_VIEW(widget)) {
        webkit_settings_set_enable_write_console_messages_to_stdout(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widget)), on);
    }
}

Result<std::string> principalClassName(const Bundle& bundle) {
    const auto path = bundle.manifestPath();
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail("cannot read the extension manifest " + path.string());
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return fail("cannot read the extension manifest " + path.string());
    const auto manifest = nlohmann::json::parse(text.str(), nullptr, false);
    if (manifest.is_discarded())
        return fail("the extension manifest " + path.string() + " is not valid JSON");
    if (!manifest.is_object() || !manifest.contains("extension") ||
        !manifest["extension"].is_object()) {
        return fail("the extension manifest names no principal class");
    }
    const auto& extension = manifest["extension"];
    const auto found = extension.find("principalClass");
    if (found == extension.end() || !found->is_string() ||
        found->get_ref<const std::string&>().empty()) {
        return fail("the extension manifest names no principal class");
    }
    return found->get<std::string>();
}

Result<std::shared_ptr<ViewController>> makePrincipalController(
    const ViewControllerRegistry& registry, const Bundle& bundle, const std::string& name) {
    const auto* factory = registry.find(name);
    if (!factory) return fail("unknown principal class " + name);
    auto controller = (*factory)(std::nullopt, bundle);
    if (!controller) return fail("the principal class " + name + " could not be created");
    return controller;
}

Result<std::shared_ptr<ViewController>> makePrincipalController(
    const ViewControllerRegistry& registry, const Bundle& bundle) {
    auto className = principalClassName(bundle);
    if (!className) return className.error();
    return makePrincipalController(registry, bundle, *className);
}

// ../lib/quillora/web-extensions from the executable, in the build tree as in
// any install prefix.
static std::optional<std::filesystem::path> webExtensionsBesideExecutable() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return executable.parent_path().parent_path() / "lib" / "quillora" / "web-extensions";
}

PlatformServices productionServices() {
    PlatformServices services;
    services.mainQueue = std::make_shared<gtk::GLibMainQueue>();
    services.views = std::make_shared<gtk::GtkViewFactory>(webExtensionsBesideExecutable());
    services.secretStore = std::make_shared<LibsecretStore>();
    services.httpSession = CurlHttpSession::shared();
    services.desktop = std::make_shared<gtk::GtkDesktop>();
    services.clock = std::make_shared<SystemClock>();
    return services;
}

PanelWindow::PanelWindow(std::shared_ptr<ViewController> controller, std::function<void()> onClosed,
                         GtkApplication* application,
                         std::optional<std::filesystem::path> stateFile)
    : controller_(std::move(controller)), onClosed_(std::move(onClosed)) {
    controller_->loadView();
    controller_->viewDidLoad();

    window_ = GObjectPtr<GtkWindow>::retain(GTK_WINDOW(gtk_window_new()));
    if (application) gtk_window_set_application(window_.get(), application);
    gtk_window_set_title(window_.get(), kWindowTitle);
    gtk_window_set_icon_name(window_.get(), kWindowIconName);
    // The window first takes the size the controller gave its root view.
    if (RootView* root = controller_->view()) {
        gtk_window_set_default_size(window_.get(), root->width(), root->height());
        if (stateFile) {
            state_ =
                std::make_unique<WindowStateKeeper>(window_.get(), std::move(*stateFile),
                                                    WindowGeometry{root->width(), root->height()});
        }
        gtk_window_set_child(window_.get(), gtk::gtkWidgetOf(*root));
    }
    closeRequest_ = connect(window_.get(), "close-request", onCloseRequest, this);
    gtk_window_present(window_.get());
}

PanelWindow::~PanelWindow() {
    closeRequest_.disconnect();
    state_.reset();
    release();
    if (window_ && !closed_) gtk_window_destroy(window_.get());
}

void PanelWindow::release() {
    // The root view takes itself out of the window as the controller goes.
    controller_.reset();
}

gboolean PanelWindow::onCloseRequest(GtkWindow*, PanelWindow* self) {
    if (self->state_) {
        self->state_->save();
        self->state_.reset();
    }
    self->closed_ = true;
    self->release();
    if (auto onClosed = std::move(self->onClosed_)) onClosed();
    return FALSE;  // GTK destroys the window
}

namespace {

// Every large transfer holds a descriptor while it lasts, and a page may start
// many: at the usual soft limit of 1,024 the panel would run out and leave
// answers unsent long before the system's hard limit. GLib and WebKit poll, so
// descriptors above 1,023 are safe here.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int runExtensionMain(int argc, char** argv) {
    // A write past the user's file-size limit or to a closed connection is an
    // error for the code that made it (an import then fails and says so), not
    // the end of the panel and of every request in flight.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    auto report = [](const Error& error) {
        if (error.code == ErrorCode::usage) {
            std::fprintf(stderr, "QuilloraWorkflowExtension: %s (see --help)\n",
                         error.message.c_str());
            return 2;
        }
        std::fprintf(stderr, "QuilloraWorkflowExtension: %s\n", error.message.c_str());
        return 1;
    };
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = parseCommandLine(arguments);
    if (!parsed) return report(parsed.error());
    const auto& options = *parsed;
    if (options.showUsage) {
        std::fputs(kUsage.data(), stdout);
        return 0;
    }
    if (options.showVersion) {
        std::printf("QuilloraWorkflowExtension %s\n", QUILLORA_VERSION);
        return 0;
    }

    // The runtime's own parts are checked before any window system is touched.
    const auto installed = Bundle::besideExecutable(kBundleName);
    if (!installed) return report(fail("cannot locate the running executable"));
    // Read once: every activation makes its controller of this class.
    const auto className = principalClassName(*installed);
    if (!className) return report(className.error());
    const auto& principalClass = *className;
    const auto launchBundle = bundleForLaunch(*installed, options);
    if (!launchBundle) return report(launchBundle.error());
    const auto& bundle = *launchBundle;

    // Which classes there are is known without any service: the services
    // (WebKit's context among them) are made only once GTK has a display.
    ViewControllerRegistry known;
    WorkflowExtensionViewController::registerClass(known, PlatformServices{});
    if (!known.find(principalClass))
        return report(fail("unknown principal class " + principalClass));
    // The window's class matches the desktop entry's StartupWMClass. GTK also
    // files chosen files as recently used under these names: with no program
    // name it writes an entry that crashes the next chooser listing it.
    g_set_prgname("QuilloraWorkflowExtension");
    g_set_application_name("Quillora");
    // This comes before anything of WebKit: a web context made without a
    // display crashes.
    if (!gtk_init_check()) {
        return report(Error{ErrorCode::unreachable,
                            missingDisplayMessage(g_getenv("WAYLAND_DISPLAY"), g_getenv("DISPLAY"),
                                                  g_getenv("XDG_RUNTIME_DIR"))});
    }
    // GTK 4.8 reads neither the Settings portal nor GNOME's colour scheme:
    // the panel follows them itself, and the page's prefers-color-scheme, the
    // tray and the file chooser follow GTK.
    gtk::DesktopColorScheme colorScheme(gdk_display_get_default());
    // Icons installed in this program's own prefix, which the desktop's data
    // folders may not name (a relocated install, the build tree). Dialogs of
    // the panel carry its icon too.
    std::error_code noIcons;
    const auto icons = installed->root().parent_path().parent_path() / "icons";
    if (std::filesystem::is_directory(icons, noIcons)) {
        gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                       icons.c_str());
    }
    gtk_window_set_default_icon_name(kWindowIconName);

    auto services = productionServices();
    ViewControllerRegistry registry;
    WorkflowExtensionViewController::registerClass(registry, services);

    // One panel per session. A second start hands over to the first, which
    // comes to the front (with the activation token the launcher gave the
    // second: GTK passes it along) and ends with status 0. A page developer's
    // panel is one of its own. Without a session bus GLib runs the panel on its
    // own too.
    GApplicationFlags flags = options.page ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    if (options.service) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_IS_SERVICE);
    auto application =
        GObjectPtr<GtkApplication>::adopt(gtk_application_new(QUILLORA_PANEL_APP_ID, flags));
    GApplication* app = G_APPLICATION(application.get());
    g_autoptr(GError) registerError = nullptr;
    if (!g_application_register(app, nullptr, &registerError)) {
        return report(fail(std::string("cannot register the panel on the session bus: ") +
                           registerError->message));
    }

    struct Host {
        const ViewControllerRegistry& registry;
        const Bundle& bundle;
        const std::string& principalClass;
        const LaunchOptions& options;
        GtkApplication* application;
        std::unique_ptr<PanelWindow> window;
        std::optional<Error> failure;
    } host{registry, bundle, principalClass, options, application.get(), nullptr, std::nullopt};

    // The first activation shows the panel, every later one brings it to the
    // front; one that comes while the panel is closing opens it again.
    const auto activate = +[](GApplication* activated, Host* running) {
        auto& self = *running;
        if (self.window && self.window->isOpen()) {
            gtk_window_present(self.window->window());
            return;
        }
        auto controller = makePrincipalController(self.registry, self.bundle, self.principalClass);
        if (!controller) {
            self.failure = controller.error();
            g_application_quit(activated);
            return;
        }
        self.window = std::make_unique<PanelWindow>(
            std::move(*controller), [] {}, self.application, windowStateFile());
        setDeveloperTools(*self.window->controller(), self.options.developerTools);
    };
    const SignalConnection activated = connect(app, "activate", activate, &host);

    // Ending the session or pressing Ctrl+C ends the panel as closing its
    // window does: an import under way is abandoned and its file removed.
    // GLib runs these on the main loop, not inside the signal handler.
    const auto closeWindow = +[](gpointer data) -> gboolean {
        auto& self = *static_cast<Host*>(data);
        if (self.window && self.window->isOpen()) {
            gtk_window_close(self.window->window());
        } else {
            g_application_quit(G_APPLICATION(self.application));
        }
        return G_SOURCE_CONTINUE;
    };
    const SourceId onTerm(g_unix_signal_add(SIGTERM, closeWindow, &host));
    const SourceId onInt(g_unix_signal_add(SIGINT, closeWindow, &host));
    // The command line was read above; GApplication reads none of it.
    char program[] = "QuilloraWorkflowExtension";
    char* programOnly[] = {argc > 0 ? argv[0] : program, nullptr};
    const int status = g_application_run(app, 1, programOnly);
    host.window.reset();
    if (host.failure) return report(*host.failure);
    return status;
}

}  // namespace quillora::runtime

// The panel executable as a user starts it: with its bundle it opens its
// window and ends with status 0 when the window is closed; with its own parts
// missing it ends at once with status 1 and one line on stderr.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

#include "E2EEnvironment.h"
#include "PanelHarness.h"

// Last: Xlib defines macros (None, Status...) that clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quillora::e2e {
namespace {

const std::filesystem::path kBuiltExecutable = QUILLORA_PANEL_EXECUTABLE;
const std::filesystem::path kBuiltBundle = QUILLORA_BUNDLE_BUILD_DIR;

struct Finished {
    int exitStatus = -1;  // -1: did not end in time (it is killed)
    std::string standardError;
};

// One run of a program; `whileRunning` gets its pid and returns when the
// program should be left to end by itself.
Finished runProgram(const std::filesystem::path& program,
                    const std::vector<std::string>& environment,
                    const std::function<void(GPid)>& whileRunning = {}) {
    Finished finished;
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    GPid pid = 0;
    int errorFd = -1;
    g_autoptr(GError) error = nullptr;
    // Signal dispositions as a desktop would start the program with, not as
    // this test process (or its runner) happens to have them.
    const GSpawnChildSetupFunc defaultSignals = [](gpointer) {
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
    };
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), envp.data(), G_SPAWN_DO_NOT_REAP_CHILD,
                                  defaultSignals, nullptr, &pid, nullptr, nullptr, &errorFd,
                                  &error)) {
        ADD_FAILURE() << "cannot start " << program << ": " << error->message;
        return finished;
    }
    struct Child {
        bool ended = false;
        int waitStatus = 0;
    };
    auto child = std::make_shared<Child>();
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid, gint status, gpointer data) {
            auto& state = **static_cast<std::shared_ptr<Child>*>(data);
            state.ended = true;
            state.waitStatus = status;
        },
        new std::shared_ptr<Child>(child),
        [](gpointer data) { delete static_cast<std::shared_ptr<Child>*>(data); });
    if (whileRunning) whileRunning(pid);
    if (!runMainLoopUntil([&] { return child->ended; }, 30s)) {
        kill(pid, SIGKILL);
        runMainLoopUntil([&] { return child->ended; }, 10s);
    } else if (WIFEXITED(child->waitStatus)) {
        finished.exitStatus = WEXITSTATUS(child->waitStatus);
    }
    g_spawn_close_pid(pid);
    char buffer[4096];
    for (ssize_t n; (n = read(errorFd, buffer, sizeof buffer)) > 0;)
        finished.standardError.append(buffer, n);
    close(errorFd);
    return finished;
}

// The X server as the tests see it: the panel's top-level window, found by pid.
class XServer {
  public:
    XServer() : display_(XOpenDisplay(nullptr)) {}
    ~XServer() {
        if (display_) XCloseDisplay(display_);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    explicit operator bool() const { return display_ != nullptr; }

    // A viewable top-level window of process `pid`, if there is one now.
    std::optional<Window> viewableWindowOf(GPid pid) {
        const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
            return {};
        std::optional<Window> found;
        for (unsigned i = 0; i < count && !found; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* value = nullptr;
            if (XGetWindowProperty(display_, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type,
                                   &format, &items, &after, &value) == Success &&
                value && items == 1 &&
                static_cast<GPid>(*reinterpret_cast<unsigned long*>(value)) == pid) {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(display_, children[i], &attributes) &&
                    attributes.map_state == IsViewable) {
                    found = children[i];
                }
            }
            if (value) XFree(value);
        }
        if (children) XFree(children);
        return found;
    }

    std::string titleOf(Window window) {
        char* name = nullptr;
        std::string title;
        if (XFetchName(display_, window, &name) && name) title = name;
        if (name) XFree(name);
        return title;
    }

    // WM_CLASS's class: what desktops match a window to its desktop entry by.
    std::string classOf(Window window) {
        XClassHint hint{};
        std::string name;
        if (XGetClassHint(display_, window, &hint)) {
            if (hint.res_class) name = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        return name;
    }

    // The pixels of _NET_WM_ICON (width, height, then ARGB values, for each
    // size): what taskbars and window switchers show.
    std::size_t iconValuesOf(Window window) {
        const Atom iconAtom = XInternAtom(display_, "_NET_WM_ICON", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        std::size_t count = 0;
        if (XGetWindowProperty(display_, window, iconAtom, 0, 1 << 20, False, XA_CARDINAL, &type,
                               &format, &items, &after, &value) == Success &&
            value) {
            count = items;
        }
        if (value) XFree(value);
        return count;
    }

    std::pair<int, int> sizeOf(Window window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        return {attributes.width, attributes.height};
    }

    // What a window manager sends when the user clicks the close button.
    void askToClose(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

  private:
    Display* display_;
};

// Whether process `pid` ignores `signal`, from the SigIgn mask in /proc.
bool ignoresSignal(GPid pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigIgn:")) {
            const auto mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1)) & 1u;
        }
    }
    return false;
}

TEST(PanelExecutable, opens_its_window_and_ends_with_status_0_when_it_is_closed) {
    XServer x;
    ASSERT_TRUE(x) << "no X display";
    bool sawWindow = false;
    const auto finished =
        runProgram(kBuiltExecutable, E2EEnvironment::childEnvironment(), [&](GPid pid) {
            std::optional<Window> window;
            sawWindow =
                runMainLoopUntil([&] { return (window = x.viewableWindowOf(pid)).has_value(); });
            if (!sawWindow) return;
            EXPECT_EQ(x.titleOf(*window), "Quillora");
            EXPECT_EQ(x.sizeOf(*window), (std::pair{600, 760}));
            EXPECT_EQ(x.classOf(*window), "QuilloraWorkflowExtension");
            // The product's icon, found beside the program as an install has it.
            EXPECT_GT(x.iconValuesOf(*window), 2u) << "the window has no icon";
            EXPECT_TRUE(ignoresSignal(pid, SIGXFSZ)) << "a file-size limit would end the panel";
            EXPECT_TRUE(ignoresSignal(pid, SIGPIPE)) << "a closed connection would end the panel";
            // Let the page load under a shown window before closing it.
            runMainLoopFor(1s);
            x.askToClose(*window);
        });
    EXPECT_TRUE(sawWindow) << "no window appeared; stderr:\n" << finished.standardError;
    EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
}

// A copy of the executable in a prefix of its own, with the bundle that
// `makeBundle` lays out (or none). A copy, not a link: the bundle is found from
// the executable's real path.
class BrokenInstall : public testing::Test {
  protected:
    std::filesystem::path install(
        const std::function<void(const std::filesystem::path&)>& makeBundle) {
        const auto prefix = prefixes_.emplace_back(std::make_unique<TemporaryDirectory>())->path();
        std::filesystem::create_directories(prefix / "bin");
        const auto executable = prefix / "bin" / kBuiltExecutable.filename();
        std::filesystem::copy_file(kBuiltExecutable, executable);
        const auto bundle = prefix / "share" / "quillora" / std::string(runtime::kBundleName);
        if (makeBundle) {
            std::filesystem::create_directories(bundle);
            makeBundle(bundle);
        }
        return executable;
    }

    // The desktop's environment without any display: the runtime's own checks
    // come before it needs one.
    static std::vector<std::string> withoutDisplay() {
        std::vector<std::string> environment;
        for (const auto& variable : E2EEnvironment::childEnvironment()) {
            if (!variable.starts_with("DISPLAY=") && !variable.starts_with("WAYLAND_DISPLAY=")) {
                environment.push_back(variable);
            }
        }
        return environment;
    }

  private:
    std::vector<std::unique_ptr<TemporaryDirectory>> prefixes_;
};

void writeManifest(const std::filesystem::path& bundle, const std::string& text) {
    std::ofstream(bundle / "manifest.json", std::ios::binary) << text;
}

TEST_F(BrokenInstall, missing_parts_end_the_process_with_status_1_and_one_line) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> makeBundle;
        const char* mentions;
    };
    const std::vector<Case> cases = {
        {"no bundle", nullptr, "manifest"},
        {"a bundle without its manifest",
         [](const std::filesystem::path& b) {
             std::filesystem::create_directories(b / "Resources" / "panel");
         },
         "manifest"},
        {"a manifest that is not JSON",
         [](const std::filesystem::path& b) { writeManifest(b, "{\"extension\": "); }, "JSON"},
        {"a manifest without a principal class",
         [](const std::filesystem::path& b) {
             writeManifest(b, R"({"extension": {"pointIdentifier": "x"}})");
         },
         "principal class"},
        {"a principal class that is not a string",
         [](const std::filesystem::path& b) {
             writeManifest(b, R"({"extension": {"principalClass": 7}})");
         },
         "principal class"},
        {"an unknown principal class",
         [](const std::filesystem::path& b) {
             writeManifest(b, R"({"extension": {"principalClass": "NoSuchViewController"}})");
         },
         "NoSuchViewController"},
        {"a class name that spans lines",
         [](const std::filesystem::path& b) {
             writeManifest(
                 b, R"({"extension": {"principalClass": "Workflow\nExtensionViewController"}})");
         },
         "unknown principal class"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto finished = runProgram(install(testCase.makeBundle), withoutDisplay());
        EXPECT_EQ(finished.exitStatus, 1);
        const auto& text = finished.standardError;
        EXPECT_TRUE(text.starts_with("QuilloraWorkflowExtension: ")) << text;
        EXPECT_TRUE(text.ends_with("\n")) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find(testCase.mentions), std::string::npos) << text;
    }
}

TEST_F(BrokenInstall, a_copied_install_with_a_good_bundle_starts) {
    // The control for the cases above: the same copy, the shipped bundle.
    const auto executable = install([](const std::filesystem::path& bundle) {
        std::filesystem::copy(kBuiltBundle, bundle, std::filesystem::copy_options::recursive);
    });
    XServer x;
    ASSERT_TRUE(x);
    bool sawWindow = false;
    const auto finished = runProgram(executable, E2EEnvironment::childEnvironment(), [&](GPid pid) {
        std::optional<Window> window;
        sawWindow =
            runMainLoopUntil([&] { return (window = x.viewableWindowOf(pid)).has_value(); });
        if (sawWindow) x.askToClose(*window);
    });
    EXPECT_TRUE(sawWindow) << finished.standardError;
    EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
}

}  // namespace
}  // namespace quillora::e2e

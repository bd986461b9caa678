// The panel executable as a user starts it: with its bundle it opens its
// window and ends with status 0 when the window is closed; with its own parts
// missing it ends at once with status 1 and one line on stderr. As a page
// developer starts it: --page shows their page instead of the bundled one.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "E2EEnvironment.h"
#include "PanelHarness.h"
#include "ProgramRun.h"
// Last: Xlib defines macros (None, Status...) that clash with names above.
#include "XServer.h"
#include "support/Patience.h"

namespace quillora::e2e {
namespace {

// The three paths are fixed at build time through macros. The first test runs the built executable
// where it lies. The other starts use a copy in a temporary prefix, so that each can be given a
// bundle of its own without touching the build tree.
const std::filesystem::path kBuiltExecutable = QUILLORA_PANEL_EXECUTABLE;
const std::filesystem::path kBuiltBundle = QUILLORA_BUNDLE_BUILD_DIR;
const std::filesystem::path kBridgeImportMap = QUILLORA_BRIDGE_IMPORTMAP;

// Whether process `pid` ignores `signal`, from the SigIgn mask in /proc.
bool ignoresSignal(GPid pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigIgn:")) {
            // Skips the seven characters of "SigIgn:"; stoull skips the tab after it and reads the
            // mask as hexadecimal.
            const auto mask = std::stoull(line.substr(7), nullptr, 16);
            // Signal numbers start at 1 and mask bits at 0. SIGPIPE is 13 on Linux, so it is bit
            // 12, and a mask of 1000 in hexadecimal means that it is ignored.
            return (mask >> (signal - 1)) & 1u;
        }
    }
    // Also the answer when the process is already gone and its status file cannot be opened, so
    // the pid has to be that of a running process.
    return false;
}

// The soft limit on open files of process `pid`, from /proc.
std::optional<std::string> softOpenFileLimit(GPid pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(14));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return std::nullopt;
}

// The test process's soft limit on open files, lowered while it lives so that
// a child that keeps what it inherits shows it.
class LowOpenFileLimit {
  public:
    LowOpenFileLimit() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_max, 256);
        setrlimit(RLIMIT_NOFILE, &low);
    }
    ~LowOpenFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    std::string hard() const {
        return saved_.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved_.rlim_max);
    }

  private:
    rlimit saved_{};
};

TEST(PanelExecutable, opens_its_window_and_ends_with_status_0_when_it_is_closed) {
    XServer x;
    ASSERT_TRUE(x) << "no X display";
    bool sawWindow = false;
    const LowOpenFileLimit lowLimit;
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
            // A page's flood of descriptors (each large transfer holds one for a
            // while) must not leave answers unsent for want of a descriptor.
            EXPECT_EQ(softOpenFileLimit(pid), lowLimit.hard())
                << "the soft limit on open files was not raised to the hard one";
            // Let the page load under a shown window before closing it.
            runMainLoopFor(1s);
            x.askToClose(*window);
        });
    EXPECT_TRUE(sawWindow) << "no window appeared; stderr:\n" << finished.standardError;
    EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
}

// The page's prefers-color-scheme is the desktop's, as GTK's settings give it:
// the panel forces no variant of the theme on its process.
TEST(PanelExecutable, the_page_sees_the_desktops_colour_scheme) {
    // The copy goes under bin and the page's bundle under share/quillora in the same prefix, where
    // the executable looks for it.
    TemporaryDirectory prefix;
    std::filesystem::create_directories(prefix.path() / "bin");
    const auto executable = prefix.path() / "bin" / kBuiltExecutable.filename();
    std::filesystem::copy_file(kBuiltExecutable, executable);
    // The page reports what it sees as a link the desktop's browser is asked to open.
    const std::string reportURL = "https://" + Settings::build().vendorWebHost + "/scheme?";
    writeBundle(prefix.path() / "share" / "quillora" / std::string(runtime::kBundleName),
                "<script>window.webkit.messageHandlers.quillora.postMessage({type: "
                "'open-external', url: '" +
                    reportURL +
                    "' + (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : "
                    "'light')});</script>");
    const auto settingsFile =
        std::filesystem::path(g_get_user_config_dir()) / "gtk-4.0" / "settings.ini";
    struct Case {
        const char* desktop;
        const char* settings;  // gtk-4.0/settings.ini, if any
        const char* seen;
    };
    const Case cases[] = {
        {"light", nullptr, "light"},
        {"dark", "[Settings]\ngtk-application-prefer-dark-theme=true\n", "dark"},
    };
    XServer x;
    ASSERT_TRUE(x);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.desktop);
        std::error_code ignored;
        std::filesystem::remove(settingsFile, ignored);
        // The first case has no settings file at all, which tests GTK's own default; the second
        // writes one that asks for the dark variant.
        if (testCase.settings) {
            std::filesystem::create_directories(settingsFile.parent_path());
            std::ofstream(settingsFile) << testCase.settings;
        }
        // The list of opened addresses keeps growing across runs. Counting it first lets this run
        // look only at what was added since: with three entries before the start, the reports
        // begin at index 3.
        const auto openedBefore = E2EEnvironment::openedURIs().size();
        std::vector<std::string> reports;
        const auto finished =
            runProgram(executable, E2EEnvironment::childEnvironment(), [&](GPid pid) {
                runMainLoopUntil([&] {
                    const auto opened = E2EEnvironment::openedURIs();
                    reports.assign(opened.begin() + static_cast<long>(openedBefore), opened.end());
                    return !reports.empty();
                });
                // Closes the window even when no report came in time, so a failed case ends soon
                // and still shows its stderr.
                if (auto window = x.viewableWindowOf(pid)) x.askToClose(*window);
            });
        // Compares the whole list, so a wrong scheme, a missing report and a second report all
        // fail. The dark case expects exactly one address, ending in "/scheme?dark".
        EXPECT_EQ(reports, std::vector<std::string>{reportURL + testCase.seen})
            << finished.standardError;
        EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
        // The settings file lies in the configuration folder that later tests use too, so the dark
        // setting must not outlive its case.
        std::filesystem::remove(settingsFile, ignored);
    }
}

// The desktop's appearance while the panel runs: a page that reports its
// prefers-color-scheme at load and at each change, as links the desktop's
// browser is asked to open, and the strip at the foot of the window, read
// from the X server.
class DesktopAppearance : public testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(prefix_.path() / "bin");
        executable_ = prefix_.path() / "bin" / kBuiltExecutable.filename();
        std::filesystem::copy_file(kBuiltExecutable, executable_);
        writeBundle(prefix_.path() / "share" / "quillora" / std::string(runtime::kBundleName),
                    "<!doctype html><body style='margin:0'><script>"
                    "const q = matchMedia('(prefers-color-scheme: dark)');"
                    "const c = matchMedia('(prefers-contrast: more)');"
                    "const report = () => window.webkit.messageHandlers.quillora.postMessage("
                    "{type: 'open-external', url: '" +
                        reportURL() +
                        "' + (q.matches ? 'dark' : 'light') + (c.matches ? '-more' : '')});"
                        "report(); q.addEventListener('change', report);"
                        "c.addEventListener('change', report);</script>");
        ASSERT_TRUE(x_);
        // GNOME's settings in a keyfile of this run, as the panel reads them
        // outside a portal; the gsettings tool writes the same file.
        environment_ = E2EEnvironment::childEnvironment();
        environment_.push_back("GSETTINGS_BACKEND=keyfile");
        std::filesystem::remove(E2EEnvironment::home() / ".config" / "glib-2.0" / "settings" /
                                "keyfile");
    }

    static std::string reportURL() {
        return "https://" + Settings::build().vendorWebHost + "/scheme?";
    }

    // Runs the panel; `whileRunning` sees its window once the page has
    // reported for the first time.
    Finished run(const std::function<void(GPid, Window)>& whileRunning) {
        openedBefore_ = E2EEnvironment::openedURIs().size();
        return runProgram(executable_, environment_, [&](GPid pid) {
            std::optional<Window> window;
            const bool up = runMainLoopUntil([&] {
                return !reports().empty() && (window = x_.viewableWindowOf(pid)).has_value();
            });
            EXPECT_TRUE(up) << "the page never reported";
            if (up) whileRunning(pid, *window);
            if (window) x_.askToClose(*window);
        });
    }

    // The schemes the page reported so far, in order.
    std::vector<std::string> reports() const {
        std::vector<std::string> seen;
        const auto opened = E2EEnvironment::openedURIs();
        for (std::size_t i = openedBefore_; i < opened.size(); ++i) {
            seen.push_back(opened[i].substr(std::min(opened[i].size(), reportURL().size())));
        }
        return seen;
    }

    testing::AssertionResult pageReports(const std::vector<std::string>& wanted) {
        if (runMainLoopUntil([&] { return reports() == wanted; }, ::quillora::test::kPatience))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "reports " << testing::PrintToString(reports())
                                           << ", wanted " << testing::PrintToString(wanted);
    }

    void gsettings(const std::string& schema, const std::string& key, const std::string& value) {
        std::vector<char*> argv;
        const std::vector<std::string> words = {"gsettings", "set", schema, key, value};
        for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& variable : environment_)
            envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        gint status = -1;
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), envp.data(), G_SPAWN_SEARCH_PATH, nullptr,
                                 nullptr, nullptr, nullptr, &status, &error))
            << error->message;
        ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "gsettings set " << key;
    }

    // The strip's colour (0xRRGGBB) at the middle of the window's last rows,
    // once it is `wanted`; what it was otherwise.
    unsigned long stripColourOnceItIs(Window window, unsigned long wanted) {
        unsigned long seen = 0;
        runMainLoopUntil([&] { return (seen = x_.pixelAt(window, 300, 760 - 20)) == wanted; },
                         ::quillora::test::kPatience);
        return seen;
    }

    TemporaryDirectory prefix_;
    std::filesystem::path executable_;
    std::vector<std::string> environment_;
    std::size_t openedBefore_ = 0;
    XServer x_;
};

constexpr unsigned long kTrayGrey = 0x1f1f1f;  // white level 0.12
constexpr unsigned long kBlack = 0x000000;

TEST_F(DesktopAppearance, gnome_settings_changed_while_the_panel_runs_reach_the_page_and_tray) {
    const auto finished = run([&](GPid, Window window) {
        EXPECT_TRUE(pageReports({"light"}));
        // Before any import the tray's place already has the tray's colour.
        EXPECT_EQ(stripColourOnceItIs(window, kTrayGrey), kTrayGrey);

        gsettings("org.gnome.desktop.interface", "color-scheme", "prefer-dark");
        EXPECT_TRUE(pageReports({"light", "dark"}));
        // High contrast, as GNOME's accessibility switch sets it: black strip.
        // The page hears nothing of it: WebKitGTK matches no
        // prefers-contrast: more, whatever GTK's theme (the reports stay as
        // they are).
        gsettings("org.gnome.desktop.a11y.interface", "high-contrast", "true");
        EXPECT_EQ(stripColourOnceItIs(window, kBlack), kBlack);
        gsettings("org.gnome.desktop.a11y.interface", "high-contrast", "false");
        EXPECT_EQ(stripColourOnceItIs(window, kTrayGrey), kTrayGrey);
        gsettings("org.gnome.desktop.interface", "color-scheme", "default");
        EXPECT_TRUE(pageReports({"light", "dark", "light"}));
    });
    EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
}

// A Settings portal of the test's own on the private bus: the panel prefers
// it to GNOME's settings, reads it through ReadOne or, from an older portal,
// Read, and follows its SettingChanged signal.
class FakeSettingsPortal {
  public:
    FakeSettingsPortal(const std::vector<std::string>& environment, int colorScheme, int contrast,
                       bool oldInterface) {
        std::vector<std::string> words = {QUILLORA_SYSTEM_PYTHON, QUILLORA_FAKE_SETTINGS_PORTAL,
                                          "--color-scheme",       std::to_string(colorScheme),
                                          "--contrast",           std::to_string(contrast)};
        if (oldInterface) words.push_back("--version-1");
        std::vector<char*> argv;
        for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& variable : environment)
            envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        int output = -1;
        g_autoptr(GError) error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, argv.data(), envp.data(), G_SPAWN_SEARCH_PATH,
                                      nullptr, nullptr, &pid_, nullptr, &output, nullptr, &error)) {
            ADD_FAILURE() << error->message;
            return;
        }
        // It says "ready" once it owns the portal's name.
        std::string line;
        char c = 0;
        while (read(output, &c, 1) == 1 && c != '\n') line += c;
        close(output);
        ready_ = line == "ready";
    }
    ~FakeSettingsPortal() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            g_spawn_close_pid(pid_);
        }
    }
    FakeSettingsPortal(const FakeSettingsPortal&) = delete;
    FakeSettingsPortal& operator=(const FakeSettingsPortal&) = delete;
    bool ready() const { return ready_; }

    // Changes a value, and the portal tells its listeners.
    void set(const char* key, unsigned value) {
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_TRUE(bus);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.quillora.test.FakePortal", "Set",
            g_variant_new("(ssu)", "org.freedesktop.appearance", key, value), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        ASSERT_TRUE(reply) << error->message;
    }

  private:
    GPid pid_ = 0;
    bool ready_ = false;
};

TEST_F(DesktopAppearance, the_settings_portal_is_followed_before_gnome_settings) {
    // GNOME's settings say dark; the portal, which speaks for the desktop, says light.
    gsettings("org.gnome.desktop.interface", "color-scheme", "prefer-dark");
    for (const bool oldInterface : {false, true}) {
        SCOPED_TRACE(oldInterface ? "Read (version 1)" : "ReadOne");
        FakeSettingsPortal portal(environment_, 2, 0, oldInterface);
        ASSERT_TRUE(portal.ready());
        const auto finished = run([&](GPid, Window window) {
            EXPECT_TRUE(pageReports({"light"}));
            portal.set("color-scheme", 1);
            EXPECT_TRUE(pageReports({"light", "dark"}));
            portal.set("contrast", 1);
            EXPECT_EQ(stripColourOnceItIs(window, kBlack), kBlack);
            portal.set("contrast", 0);
            EXPECT_EQ(stripColourOnceItIs(window, kTrayGrey), kTrayGrey);
            portal.set("color-scheme", 0);
            // No preference: GTK's own setting, light here.
            EXPECT_TRUE(pageReports({"light", "dark", "light"}));
        });
        EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
    }
}

// A copy of the executable in a prefix of its own, with the bundle that
// `makeBundle` lays out (or none). A copy, not a link: the bundle is found from
// the executable's real path.
class BrokenInstall : public testing::Test {
  protected:
    // Each call makes a fresh prefix, so one test can install many broken variants that do not see
    // each other's files. With an empty makeBundle even the bundle's folder is missing; otherwise
    // the folder exists before makeBundle is called.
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
            // The equals sign is part of the match, so that only these two variables are dropped
            // and not others whose names merely begin the same way.
            if (!variable.starts_with("DISPLAY=") && !variable.starts_with("WAYLAND_DISPLAY=")) {
                environment.push_back(variable);
            }
        }
        return environment;
    }

  private:
    // Keeps the temporary folders alive until the fixture is destroyed. If install held its folder
    // locally, the executable would be deleted before the test could run it.
    std::vector<std::unique_ptr<TemporaryDirectory>> prefixes_;
};

// The bundle's folder must exist already, as install makes sure. The stream is a temporary, so the
// file is flushed and closed when the statement ends, before the program can read it.
void writeManifest(const std::filesystem::path& bundle, const std::string& text) {
    std::ofstream(bundle / "manifest.json", std::ios::binary) << text;
}

TEST_F(BrokenInstall, missing_parts_end_the_process_with_status_1_and_one_line) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> makeBundle;
        const char* mentions;
    };
    // Each entry fails at a later stage than the ones before: no file, no JSON, no usable class
    // name, and then a name that is not known. In the last entry the \n is a JSON escape inside a
    // raw string, so the parsed name holds a real line break, and the message must still fit on
    // one line.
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
        // Together with the check that the text ends in a line break, exactly one break means
        // exactly one line. A warning from a library on stderr would fail this too.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find(testCase.mentions), std::string::npos) << text;
    }
}

TEST_F(BrokenInstall, a_copied_install_with_a_good_bundle_starts) {
    // The control for the cases above: the same copy, the shipped bundle.
    const auto executable = install([](const std::filesystem::path& bundle) {
        // The target folder already exists, so the copy puts the bundle's contents straight into
        // it and not one level deeper.
        std::filesystem::copy(kBuiltBundle, bundle, std::filesystem::copy_options::recursive);
    });
    XServer x;
    ASSERT_TRUE(x);
    bool sawWindow = false;
    const auto finished = runProgram(executable, E2EEnvironment::childEnvironment(), [&](GPid pid) {
        std::optional<Window> window;
        sawWindow =
            runMainLoopUntil([&] { return (window = x.viewableWindowOf(pid)).has_value(); });
        // A successful start needs the display, unlike the failures above, so this run gets the
        // full environment and is ended by closing its window.
        if (sawWindow) x.askToClose(*window);
    });
    EXPECT_TRUE(sawWindow) << finished.standardError;
    EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
}

TEST(PanelCommandLine, is_read_as_a_page_developer_writes_it) {
    using Arguments = std::vector<std::string>;
    const auto here = std::filesystem::current_path();
    struct Case {
        Arguments arguments;
        std::optional<std::filesystem::path> page;  // none: refused
        bool usage = false;
    };
    const std::vector<Case> accepted = {
        {{}, std::nullopt},
        {{"--page", "/tmp/page.html"}, "/tmp/page.html"},
        {{"--page=/tmp/page.html"}, "/tmp/page.html"},
        {{"--page", "work/page.html"}, here / "work/page.html"},
        {{"--help"}, std::nullopt, true},
    };
    for (const auto& testCase : accepted) {
        SCOPED_TRACE(testing::PrintToString(testCase.arguments));
        const auto parsed = runtime::parseCommandLine(testCase.arguments);
        ASSERT_TRUE(parsed) << parsed.error().message;
        const auto& options = *parsed;
        EXPECT_EQ(options.page, testCase.page);
        // Developer tools come with a page of one's own, never without.
        EXPECT_EQ(options.developerTools, testCase.page.has_value());
        EXPECT_EQ(options.showUsage, testCase.usage);
    }
    const std::vector<std::pair<Arguments, std::string>> refused = {
        {{"--page"}, "--page needs a file"},
        {{"--page="}, "--page needs a file"},
        {{"--page", "a.html", "--page", "b.html"}, "more than once"},
        {{"--inspect"}, "unknown option --inspect"},
        {{"page.html"}, "unexpected argument page.html"},
        {{"--page", "a.html", "\n--fake"}, "unexpected argument ?--fake"},
    };
    for (const auto& [arguments, mentions] : refused) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto parsed = runtime::parseCommandLine(arguments);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code, ErrorCode::usage);
        EXPECT_NE(parsed.error().message.find(mentions), std::string::npos)
            << parsed.error().message;
    }
}

TEST_F(BrokenInstall, a_page_that_cannot_be_shown_ends_the_start_with_one_line) {
    // The install is complete and its bundle is the shipped one, so a failure in the cases below
    // can only come from the arguments.
    const auto executable = install([](const std::filesystem::path& bundle) {
        std::filesystem::copy(kBuiltBundle, bundle, std::filesystem::copy_options::recursive);
    });
    TemporaryDirectory folder;
    // The byte E9 is é in Latin-1. In UTF-8 it opens a three-byte sequence, and the "<" after it
    // cannot continue one, so the file is not valid UTF-8.
    std::ofstream(folder.path() / "latin1.html", std::ios::binary) << "<p>caf\xe9</p>";
    // A folder named like a page: a check that the path exists, or that it ends in .html, would
    // let it through.
    std::filesystem::create_directories(folder.path() / "a folder.html");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string mentions;
    };
    // Status 1 means the command line was understood but the page could not be used; status 2
    // means the command line itself was wrong.
    const std::vector<Case> cases = {
        {{"--page", (folder.path() / "missing.html").string()}, 1, "missing.html"},
        {{"--page", (folder.path() / "a folder.html").string()}, 1, "a folder.html"},
        {{"--page", (folder.path() / "latin1.html").string()}, 1, "not UTF-8"},
        {{"--pages", "x.html"}, 2, "unknown option --pages"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testing::PrintToString(testCase.arguments));
        // Without a display: the command line is checked before a window is needed.
        const auto finished = runProgram(executable, withoutDisplay(), {}, testCase.arguments);
        EXPECT_EQ(finished.exitStatus, testCase.status);
        const auto& text = finished.standardError;
        EXPECT_TRUE(text.starts_with("QuilloraWorkflowExtension: ")) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find(testCase.mentions), std::string::npos) << text;
    }
    const auto help = runProgram(executable, withoutDisplay(), {}, {"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    // Help goes to standard output and counts as success, while the refusals above write to
    // standard error.
    EXPECT_EQ(help.standardOutput, runtime::kUsage);
}

// Names in the import folder without their "<seconds>-" prefix.
std::vector<std::string> importedNames() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(importFolder(), error)) {
        const auto name = entry.path().filename().string();
        // Cuts after the first hyphen only: "1700000000-answered-true.txt" becomes
        // "answered-true.txt". A name with no hyphen is kept whole, because npos + 1 wraps round
        // to 0.
        names.push_back(name.substr(name.find('-') + 1));
    }
    // Directory order is unspecified, so the names are sorted to let tests compare whole lists.
    // Expected lists must be written in sorted order too. A missing folder gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

// The installed copy's own page posts through the bridge as any page may; a
// developer's page uses the page library, carried in by its import map, and
// tells by its second import's name that the first one was answered true.
class PageSwitch : public BrokenInstall {
  protected:
    void SetUp() override {
        std::error_code ignored;
        // The tests compare the complete list of imported names, so files from earlier tests have
        // to go first.
        std::filesystem::remove_all(importFolder(), ignored);
        executable_ = install([](const std::filesystem::path& bundle) {
            writeBundle(bundle,
                        "<!doctype html><meta charset=utf-8><title>bundled</title><script>"
                        "console.log('quillora-test: bundled page running');"
                        "window.webkit.messageHandlers.quillora.postMessage({type: 'import-media',"
                        " ackId: 'b', name: 'from-bundled-page.txt', base64: 'YnVuZGxlZA=='});"
                        "</script>");
        });
        const std::string importMap = test::readFile(kBridgeImportMap);
        ASSERT_NE(importMap.find("importmap"), std::string::npos) << kBridgeImportMap;
        // The import map is placed before the module script, because the browser needs it to
        // resolve './quillora-bridge.js'. The second import waits for the first and puts its
        // result into its own name, so "answered-true.txt" appears only if the first promise
        // resolved to true.
        std::ofstream(pages_.path() / "page.html", std::ios::binary)
            << "<!doctype html><meta charset=utf-8><title>developer page</title>" << importMap
            << "<script type=module>\n"
               "import { importMedia } from './quillora-bridge.js';\n"
               "console.log('quillora-test: developer page running at ' + location.origin);\n"
               "const first = await importMedia('from-developer-page.txt',\n"
               "    new TextEncoder().encode('developer page'));\n"
               "await importMedia(`answered-${first}.txt`, 'b2s=');\n"
               "</script>";
    }

    // Runs the installed copy until the import folder holds `expected`, then
    // closes its window.
    Finished runUntilImported(const std::vector<std::string>& arguments,
                              const std::vector<std::string>& expected) {
        // This function returns a value, so it uses EXPECT; ASSERT works only in functions that
        // return void. Callers also check the exit status of the returned run.
        XServer x;
        EXPECT_TRUE(x);
        return runProgram(
            executable_, E2EEnvironment::childEnvironment(),
            [&](GPid pid) {
                std::optional<Window> window;
                EXPECT_TRUE(runMainLoopUntil(
                    [&] { return (window = x.viewableWindowOf(pid)).has_value(); }));
                EXPECT_TRUE(runMainLoopUntil([&] {
                    const auto names = importedNames();
                    // Waits until the expected names are all there and accepts further ones. The
                    // tests compare the exact list after the run, which is where an unexpected
                    // import shows up.
                    return std::all_of(expected.begin(), expected.end(), [&](const auto& name) {
                        return std::find(names.begin(), names.end(), name) != names.end();
                    });
                })) << "imported: "
                    << testing::PrintToString(importedNames());
                // Reached even when the imports never came, since the checks above do not leave
                // the callback, so the program still ends by being closed.
                if (window) x.askToClose(*window);
            },
            arguments);
    }

    std::filesystem::path executable_;
    TemporaryDirectory pages_;
};

TEST_F(PageSwitch, a_plain_start_shows_the_bundled_page_without_developer_tools) {
    const auto finished = runUntilImported({}, {"from-bundled-page.txt"});
    EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
    // The exact list also shows that nothing but the bundled page's one import arrived.
    EXPECT_EQ(importedNames(), std::vector<std::string>{"from-bundled-page.txt"});
    // The page's console stays the page's own.
    EXPECT_EQ(finished.standardError.find("quillora-test:"), std::string::npos)
        << finished.standardError;
}

TEST_F(PageSwitch, page_shows_a_developers_page_that_uses_the_bridge_with_developer_tools) {
    const auto page = pages_.path() / "page.html";
    const auto finished = runUntilImported({"--page", page.string()},
                                           {"from-developer-page.txt", "answered-true.txt"});
    EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
    EXPECT_EQ(importedNames(),
              (std::vector<std::string>{"answered-true.txt", "from-developer-page.txt"}));
    for (const auto& entry : std::filesystem::directory_iterator(importFolder())) {
        // The files on disk still carry their time prefix, so the name is matched by its end.
        if (entry.path().filename().string().ends_with("-from-developer-page.txt")) {
            EXPECT_EQ(test::readFile(entry.path()), "developer page");
        }
    }
    // Under the panel's origin, with the page's console on the terminal
    // (WebKitGTK writes it to standard error).
    const auto origin =
        Settings::build().panelOriginURL.substr(0, Settings::build().panelOriginURL.size() - 1);
    // The configured address ends in a slash, but location.origin never does, so the last
    // character is cut off before the two are compared.
    EXPECT_NE(finished.standardError.find("quillora-test: developer page running at " + origin),
              std::string::npos)
        << finished.standardError;
}

// Whether process `pid` has a file open inside `folder`: an import's file,
// named or not yet.
bool holdsFileIn(GPid pid, const std::filesystem::path& folder) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // A descriptor can be closed between listing and reading its link. That entry is skipped
        // and the search goes on.
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(entry.path(), unreadable).string();
        // The added slash keeps a sibling such as "Quillora2" from matching, and a descriptor open
        // on the folder itself from counting as a file in it.
        if (!unreadable && target.starts_with(folder.string() + "/")) return true;
    }
    return false;
}

// A page that imports 48 MiB over and over: an import is nearly always under way.
constexpr const char* kEndlessImports = R"html(<!doctype html><meta charset=utf-8><script>
const text = 'QUFB'.repeat(16 << 20);
let n = 0;
const next = () => window.webkit.messageHandlers.quillora.postMessage(
    {type: 'import-media', ackId: 'i' + n++, name: 'big.bin', base64: text});
window.__quilloraImportAck = () => next();
next();
</script>)html";

TEST(PanelExecutable, sigterm_and_sigint_end_it_as_closing_does_and_leave_no_temporary_file) {
    TemporaryDirectory prefix;
    std::filesystem::create_directories(prefix.path() / "bin");
    const auto executable = prefix.path() / "bin" / kBuiltExecutable.filename();
    std::filesystem::copy_file(kBuiltExecutable, executable);
    writeBundle(prefix.path() / "share" / "quillora" / std::string(runtime::kBundleName),
                kEndlessImports);
    const auto folder = E2EEnvironment::downloads() / "Quillora";
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        bool underWay = false;
        const auto finished =
            runProgram(executable, E2EEnvironment::childEnvironment(), [&](GPid pid) {
                underWay = runMainLoopUntil([&] { return holdsFileIn(pid, folder); },
                                            ::quillora::test::kPatience);
                kill(pid, signal);
            });
        EXPECT_TRUE(underWay) << "no import was seen under way; stderr:\n"
                              << finished.standardError;
        EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
        // Whole imports only: no temporary file, nothing half written.
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
            const auto name = entry.path().filename().string();
            EXPECT_TRUE(name.ends_with("-big.bin")) << name;
            EXPECT_EQ(entry.file_size(ignored), 48u << 20) << name;
        }
    }
}

}  // namespace
}  // namespace quillora::e2e

// The panel as the host of its page on this desktop: one panel per session,
// clear words when there is no display, its window's size kept, and imports
// that never replace a file, also when two panels race.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "E2EEnvironment.h"
#include "PanelHarness.h"
#include "ProgramRun.h"
#include "support/Bytes.h"
// Last: Xlib defines macros (None, Status...) that clash with names above.
#include "XServer.h"

namespace quillora::e2e {
namespace {

// Both paths come from macros that the build has to define as strings. Most tests start the built
// program directly; the desktop file only supplies the command line that SingleInstance launches
// with.
const std::filesystem::path kBuiltExecutable = QUILLORA_PANEL_EXECUTABLE;
const std::filesystem::path kPanelDesktopFile = QUILLORA_PANEL_DESKTOP_FILE;

// The desktop of the tests, with the panel's remembered state in a folder of
// the test's own.
std::vector<std::string> environmentWithState(const std::filesystem::path& stateHome) {
    return withVariable(E2EEnvironment::childEnvironment(), "XDG_STATE_HOME", stateHome.c_str());
}

// Waits for a viewable window of `pid`.
std::optional<Window> waitForWindow(XServer& x, GPid pid) {
    std::optional<Window> window;
    // The lambda assigns and tests in one step, so `window` holds what the last poll saw. When the
    // wait ends without a window the result is empty, and callers must check it before using it.
    runMainLoopUntil([&] { return (window = x.viewableWindowOf(pid)).has_value(); });
    return window;
}

TEST(PanelStart, without_a_display_it_ends_with_status_1_and_one_line_that_names_the_problem) {
    struct Case {
        const char* name;
        std::map<std::string, const char*> variables;  // nullptr: unset
        std::vector<std::string> mentions;
    };
    const std::vector<Case> cases = {
        {"no display at all",
         {{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}},
         {"neither WAYLAND_DISPLAY nor DISPLAY"}},
        {"an X display that is not there",
         {{"DISPLAY", ":999"}, {"WAYLAND_DISPLAY", nullptr}},
         {"DISPLAY=:999"}},
        {"a Wayland display that is not there",
         {{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", "quillora-no-such-display"}},
         {"WAYLAND_DISPLAY=quillora-no-such-display"}},
        {"a Wayland display without a runtime folder",
         {{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", nullptr}},
         {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR is not set"}},
        {"both missing",
         {{"DISPLAY", ":998"}, {"WAYLAND_DISPLAY", "quillora-no-such-display"}},
         {"WAYLAND_DISPLAY=quillora-no-such-display", "DISPLAY=:998"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Every case starts from a fresh environment, so a variable that one case unsets does not
        // stay unset for the next.
        auto environment = E2EEnvironment::childEnvironment();
        // A case lists only the variables it changes; one it leaves out, such as XDG_RUNTIME_DIR
        // in the first case, keeps the value of the child environment.
        for (const auto& [name, value] : testCase.variables)
            environment = withVariable(std::move(environment), name, value);
        // Only GTK's own choice of back end, as a desktop session has it.
        environment = withVariable(std::move(environment), "GDK_BACKEND", nullptr);
        const auto finished = runProgram(kBuiltExecutable, environment);
        EXPECT_EQ(finished.exitStatus, 1) << finished.standardError;
        const auto& text = finished.standardError;
        EXPECT_TRUE(text.starts_with("QuilloraWorkflowExtension: cannot open a display")) << text;
        // Exactly one newline is allowed, so a toolkit warning printed beside the message fails
        // the case too.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        for (const auto& mention : testCase.mentions)
            EXPECT_NE(text.find(mention), std::string::npos) << text;
    }
}

TEST(PanelStart, version_is_answered_without_a_display) {
    // The empty third argument stands where other calls pass a callback that acts on the running
    // program; here nothing needs doing while it runs.
    const auto finished = runProgram(
        kBuiltExecutable, withVariable(E2EEnvironment::childEnvironment(), "DISPLAY", nullptr), {},
        {"--version"});
    EXPECT_EQ(finished.exitStatus, 0);
    // Adjacent literals are joined at compile time, so QUILLORA_VERSION must itself be a string
    // literal.
    EXPECT_EQ(finished.standardOutput, "QuilloraWorkflowExtension " QUILLORA_VERSION "\n");
    EXPECT_EQ(finished.standardError, "");
}

// The command line of the installed desktop entry, with the program found as
// a launcher finds it (on PATH).
std::vector<std::string> desktopEntryCommand() {
    g_autoptr(GKeyFile) entry = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failed load the key lookup below yields null and the
    // function returns an empty command, which SetUp turns into a fatal failure.
    EXPECT_TRUE(
        g_key_file_load_from_file(entry, kPanelDesktopFile.c_str(), G_KEY_FILE_NONE, &error))
        << kPanelDesktopFile;
    g_autofree gchar* exec = g_key_file_get_string(entry, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    // Splits the line by shell quoting rules, so a quoted argument with spaces stays one argument.
    // A missing Exec key or unbalanced quotes give an empty command.
    if (!exec || !g_shell_parse_argv(exec, nullptr, &argv, nullptr)) return {};
    // The strings are copied before g_strfreev releases the array that owns them.
    std::vector<std::string> command(argv, argv + g_strv_length(argv));
    g_strfreev(argv);
    return command;
}

// Puts the build's folder in front of the inherited PATH, as in "/build/bin:/usr/bin", so the
// entry's program name resolves to the built program before an installed one.
std::vector<std::string> environmentForLaunches(const std::filesystem::path& stateHome) {
    auto environment = environmentWithState(stateHome);
    std::string path = kBuiltExecutable.parent_path().string();
    // The colon is added only together with an inherited PATH: an empty last element would mean
    // the current folder.
    if (const char* inherited = g_getenv("PATH")) path += std::string(":") + inherited;
    return withVariable(std::move(environment), "PATH", path.c_str());
}

// Launches the panel as its desktop entry would. SetUp resolves the program once, and each
// launch() of a test then shares one state folder, so the launches differ only in their extra
// arguments.
class SingleInstance : public testing::Test {
  protected:
    void SetUp() override {
        command_ = desktopEntryCommand();
        // A fatal failure here keeps the test body from running; command_[0] below and
        // command_.begin() + 1 in launch() both need at least one element.
        ASSERT_FALSE(command_.empty());
        // Found on the launch's PATH, which has the build's programs first.
        program_ = findOnPath(command_[0], environmentForLaunches(state_.path()));
        ASSERT_FALSE(program_.empty()) << command_[0];
    }

    static std::filesystem::path findOnPath(const std::string& name,
                                            const std::vector<std::string>& environment) {
        for (const auto& variable : environment) {
            // The first PATH entry decides: the function returns after searching it, found or not.
            // The 5 below skips the characters of "PATH=".
            if (!variable.starts_with("PATH=")) continue;
            gchar** folders = g_strsplit(variable.c_str() + 5, ":", -1);
            std::filesystem::path found;
            // The loop ends at the first hit, so an earlier folder wins over a later one, or at
            // the null that closes the array.
            for (gchar** folder = folders; *folder && found.empty(); ++folder) {
                // Joining an absolute name replaces the folder, so an entry whose Exec holds a
                // full path is tested as it stands.
                const auto candidate = std::filesystem::path(*folder) / name;
                if (g_file_test(candidate.c_str(), G_FILE_TEST_IS_EXECUTABLE)) found = candidate;
            }
            g_strfreev(folders);
            return found;
        }
        return {};
    }

    // The first word of the command is left out because program_ stands for it. Extra arguments
    // come after the entry's own.
    std::unique_ptr<RunningProgram> launch(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments(command_.begin() + 1, command_.end());
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<RunningProgram>(program_, environmentForLaunches(state_.path()),
                                                arguments);
    }

    TemporaryDirectory state_;
    std::vector<std::string> command_;
    std::filesystem::path program_;
};

TEST_F(SingleInstance, a_second_launch_from_the_desktop_entry_brings_the_first_forward_and_ends) {
    XServer x;
    ASSERT_TRUE(x);
    auto first = launch();
    const auto window = waitForWindow(x, first->pid());
    ASSERT_TRUE(window);
    for (int launchNumber = 2; launchNumber <= 3; ++launchNumber) {
        SCOPED_TRACE(launchNumber);
        // No window is asked to close for this launch, so it has to end of its own accord, and
        // with status 0.
        const auto second = launch()->finish();
        EXPECT_EQ(second.exitStatus, 0) << second.standardError;
        // The first panel must outlive the handover and still own a single window: the request may
        // raise that window but not add another.
        EXPECT_FALSE(first->ended());
        EXPECT_EQ(x.viewableWindowsOf(first->pid()).size(), 1u);
    }
    x.askToClose(*window);
    EXPECT_EQ(first->finish().exitStatus, 0);
}

TEST_F(SingleInstance, two_launches_at_once_leave_one_panel) {
    XServer x;
    ASSERT_TRUE(x);
    // No waiting between them: either may register first, and the other may
    // come while the first is still starting.
    auto one = launch();
    auto other = launch();
    ASSERT_TRUE(runMainLoopUntil([&] { return one->ended() || other->ended(); }));
    // References, so both pointers keep their programs. If `one` ended, it is the launch that
    // handed over and `other` is the panel; otherwise the roles swap.
    auto& handedOver = one->ended() ? one : other;
    auto& panel = one->ended() ? other : one;
    const auto finished = handedOver->finish();
    EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
    // The surviving panel may still be starting when the other launch ends, so its window is
    // awaited only now.
    const auto window = waitForWindow(x, panel->pid());
    ASSERT_TRUE(window);
    // One window answers both launches.
    runMainLoopFor(500ms);
    // Counted after the pause, so that a second window opened late for the other launch would be
    // seen.
    EXPECT_EQ(x.viewableWindowsOf(panel->pid()).size(), 1u);
    x.askToClose(*window);
    EXPECT_EQ(panel->finish().exitStatus, 0);
}

TEST_F(SingleInstance, a_developers_page_runs_in_a_panel_of_its_own) {
    XServer x;
    ASSERT_TRUE(x);
    auto first = launch();
    const auto window = waitForWindow(x, first->pid());
    ASSERT_TRUE(window);
    // The temporary stream closes at the end of this statement, so the page is complete on disk
    // before the panel that reads it starts.
    std::ofstream(state_.path() / "page.html") << "<p>a developer's page</p>";
    auto developer = launch({"--page", (state_.path() / "page.html").string()});
    const auto developerWindow = waitForWindow(x, developer->pid());
    // Not fatal, so that the steps below still close the first panel when the developer's window
    // never appears.
    EXPECT_TRUE(developerWindow) << "the developer's panel handed over instead";
    if (developerWindow) x.askToClose(*developerWindow);
    EXPECT_EQ(developer->finish().exitStatus, 0);
    // Closing the developer's panel must not take the user's panel with it.
    EXPECT_FALSE(first->ended());
    x.askToClose(*window);
    EXPECT_EQ(first->finish().exitStatus, 0);
}

TEST(PanelStart, without_a_session_bus_the_panel_still_runs_on_its_own) {
    TemporaryDirectory state;
    XServer x;
    ASSERT_TRUE(x);
    // A bus address that answers nothing; GLib must not start a bus of its own.
    auto environment = withVariable(environmentWithState(state.path()), "DBUS_SESSION_BUS_ADDRESS",
                                    ("unix:path=" + (state.path() / "no-bus").string()).c_str());
    RunningProgram panel(kBuiltExecutable, environment);
    const auto window = waitForWindow(x, panel.pid());
    // The message is evaluated only on failure, so a panel that did show its window is not waited
    // for before it has been asked to close.
    EXPECT_TRUE(window) << panel.finish().standardError;
    if (window) x.askToClose(*window);
    EXPECT_EQ(panel.finish().exitStatus, 0);
}

// Size and maximised state come back at the next start; a state file that is
// corrupt, or a state folder that cannot be written, never fails a start.
class RememberedWindow : public testing::Test {
  protected:
    std::filesystem::path stateFile() const { return state_.path() / "quillora" / "window.ini"; }
    // Starts the panel, lets `whileShown` act on its window, closes it; the
    // window's size as first shown.
    std::pair<int, int> run(const std::function<void(XServer&, Window)>& whileShown = {}) {
        XServer x;
        EXPECT_TRUE(x);
        // Stays 0x0 when no window appears, which no caller expects, so the size comparison fails
        // as well.
        std::pair<int, int> firstSize{};
        const auto finished =
            runProgram(kBuiltExecutable, environmentWithState(state_.path()), [&](GPid pid) {
                const auto window = waitForWindow(x, pid);
                if (!window) return;
                // Read before whileShown runs, so a resize made there does not change the size
                // that is returned.
                firstSize = x.sizeOf(*window);
                if (whileShown) whileShown(x, *window);
                x.askToClose(*window);
            });
        EXPECT_EQ(finished.exitStatus, 0) << finished.standardError;
        return firstSize;
    }

    TemporaryDirectory state_;
};

TEST_F(RememberedWindow, a_resized_window_comes_back_at_its_size) {
    EXPECT_EQ(run([&](XServer& x, Window window) {
                  x.resize(window, 900, 500);
                  // Written when the size changes, not only when the window closes.
                  EXPECT_TRUE(runMainLoopUntil([&] {
                      // Polled while the window is still open: run() asks it to close only after
                      // this callback returns.
                      return test::readFile(stateFile()).find("width=900") != std::string::npos;
                  })) << test::readFile(stateFile());
              }),
              (std::pair{600, 760}));
    // The second run shares state_ with the first and resizes nothing, so 900x500 can only come
    // from the state file. 600x760 above is the size of a start without one.
    EXPECT_EQ(run(), (std::pair{900, 500})) << test::readFile(stateFile());
}

TEST_F(RememberedWindow, a_state_that_cannot_be_read_or_kept_leaves_the_default_size) {
    // Each case pairs a name with a function that is given the path of window.ini and spoils it or
    // its surroundings.
    const std::pair<const char*, std::function<void(const std::filesystem::path&)>> cases[] = {
        {"not a key file",
         [](const std::filesystem::path& file) {
             std::filesystem::create_directories(file.parent_path());
             std::ofstream(file) << "\x01\x02 garbage [[[\n";
         }},
        {"sizes out of reach",
         [](const std::filesystem::path& file) {
             std::filesystem::create_directories(file.parent_path());
             // Every value is unusable in its own way: a width far too large, a negative height
             // and a maximized that is no boolean.
             std::ofstream(file) << "[Window]\nwidth=99999999\nheight=-4\nmaximized=maybe\n";
         }},
        {"a file where the folder should be",
         [](const std::filesystem::path& file) {
             // Writes a plain file at the path of the "quillora" folder, so window.ini can be
             // neither read nor created beneath it.
             std::ofstream(file.parent_path()) << "not a folder";
         }},
    };
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        // Clears what the case before left, be it folder or file. A folder left in place would
        // keep the last case from writing its file there.
        std::filesystem::remove_all(state_.path() / "quillora");
        spoil(stateFile());
        // The resize gives the panel a new size to save, so a failing write is exercised too;
        // run() expects status 0 all the same.
        EXPECT_EQ(run([](XServer& x, Window window) { x.resize(window, 700, 650); }),
                  (std::pair{600, 760}));
    }
}

// Two imports of one name in one second, in one panel or in two panels that
// race (a developer's panel runs beside the user's), each keep their own file
// and bytes.
std::string importingPage(const std::string& tag, int count) {
    // The script posts as soon as the page loads. With tag "panel0" and count 6 the contents run
    // from "panel0-0" to "panel0-5" under one name, so the bytes alone tell the imports apart.
    return "<!doctype html><meta charset=utf-8><script>\n"
           "for (let i = 0; i < " +
           std::to_string(count) +
           "; ++i) window.webkit.messageHandlers.quillora.postMessage({type: 'import-media', "
           "ackId: 'i' + i, name: 'clip.bin', base64: btoa('" +
           tag + "-' + i)});\n</script>";
}

TEST(ImportsOfOneName, never_replace_each_other_in_one_panel_or_in_two_racing) {
    TemporaryDirectory pages;
    constexpr int kImports = 6;
    for (const int panels : {1, 2}) {
        SCOPED_TRACE(std::to_string(panels) + " panel(s)");
        // The second round must not count files of the first.
        std::error_code ignored;
        std::filesystem::remove_all(importFolder(), ignored);
        XServer x;
        ASSERT_TRUE(x);
        std::vector<std::unique_ptr<RunningProgram>> running;
        std::set<std::string> expected;
        for (int p = 0; p < panels; ++p) {
            const std::string tag = "panel" + std::to_string(p);
            const auto page = pages.path() / (tag + ".html");
            std::ofstream(page) << importingPage(tag, kImports);
            // Mirrors the bytes the page sends: 6 strings for one panel, 12 for two, all
            // different.
            for (int i = 0; i < kImports; ++i) expected.insert(tag + "-" + std::to_string(i));
            // Started without waiting for the panel before, so that their imports can overlap.
            running.push_back(std::make_unique<RunningProgram>(
                kBuiltExecutable, environmentWithState(pages.path()),
                std::vector<std::string>{"--page", page.string()}));
        }
        std::set<std::string> contents;
        const bool all = runMainLoopUntil([&] {
            // Rebuilt on each poll, because a file read while it was still being written would
            // otherwise leave its partial text in the set.
            contents.clear();
            // Until the first import the folder may not exist; with the error code that gives an
            // empty range instead of an exception.
            for (const auto& entry : std::filesystem::directory_iterator(importFolder(), ignored)) {
                if (entry.path().filename().string().ends_with("-clip.bin"))
                    contents.insert(test::readFile(entry.path()));
            }
            return contents.size() == expected.size();
        });
        EXPECT_TRUE(all) << testing::PrintToString(importedFiles());
        EXPECT_EQ(contents, expected);
        // `contents` is a set and skips other names, so two files with equal bytes or a leftover
        // temporary file would not show there. The plain count of files catches both.
        EXPECT_EQ(importedFiles().size(), expected.size()) << "a file was replaced or left over";
        for (auto& program : running) {
            if (auto window = x.viewableWindowOf(program->pid())) x.askToClose(*window);
            EXPECT_EQ(program->finish().exitStatus, 0);
        }
    }
}

}  // namespace
}  // namespace quillora::e2e

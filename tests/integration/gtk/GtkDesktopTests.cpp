// The desktop services against a real GTK and GIO: the user's default handler
// for https, XDG folders and GTK's own file chooser (no portal under Xvfb, so
// the chooser is a GtkFileChooserDialog that the test drives).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "GLibPtr.h"
#include "GtkDesktop.h"
#include "GtkTestSupport.h"
#include "GtkWidgetHandle.h"
#include "quillora/platform/WebView.h"

namespace quillora::gtk {
namespace {

using namespace test;

// Set up by main() before GTK or GIO starts: a private HOME whose default https
// handler appends each URL it is given to a file.
struct Sandbox {
    // config becomes XDG_CONFIG_HOME and holds user-dirs.dirs and mimeapps.list. openedLog comes
    // into being when the handler first appends to it, so its absence means that nothing was
    // opened.
    std::filesystem::path root, home, config, openedLog;
};
// Points at a local of main() that lives until RUN_ALL_TESTS() returns. It is null before main()
// has filled it in, so no static initialiser may use it.
Sandbox* sandbox = nullptr;

// GIO does the escaping, so expected values follow the same rules as the URIs GTK hands out. The
// returned std::string is built before g_autofree releases the buffer.
std::string uriOf(const std::filesystem::path& file) {
    g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
    g_autofree gchar* uri = g_file_get_uri(location);
    return uri;
}

// Follows a URL through GIO's handler lookup and the desktop entry to the script written by
// main(), which appends its argument and a newline to the log. Comparing the whole log shows both
// that the text is unchanged and that the handler ran once.
TEST(GtkDesktopTest, open_url_hands_the_exact_url_to_the_default_https_handler) {
    GtkDesktop desktop;
    const std::string urls[] = {
        "https://www.quillora.example/",
        "https://quillora.example:8443/a/b%20c?x=1&y=two#part",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        // A fresh log per URL; otherwise the previous URL's line would satisfy the wait below at
        // once.
        std::filesystem::remove(sandbox->openedLog);
        desktop.openURL(url);
        // The newline is the last thing the script writes, so waiting for it avoids comparing a
        // half-written line.
        ASSERT_TRUE(spinUntil([&] {
            const auto text = readFile(sandbox->openedLog);
            return !text.empty() && text.back() == '\n';
        })) << "the handler was not started";
        // Time for an unwanted second launch to add its line, which the comparison would then
        // catch.
        spinFor(200ms);
        EXPECT_EQ(readFile(sandbox->openedLog), url + "\n");
    }
}

// The sandbox has a handler for https alone, so this scheme finds none there. With nothing
// expected to happen there is no event to wait for, hence the fixed time before the log is
// checked.
TEST(GtkDesktopTest, open_url_without_a_handler_is_dropped_quietly) {
    GtkDesktop desktop;
    std::filesystem::remove(sandbox->openedLog);
    desktop.openURL("quillora-unhandled-scheme://nowhere/");
    spinFor(500ms);
    EXPECT_FALSE(std::filesystem::exists(sandbox->openedLog));
}

TEST(GtkDesktopTest, folders_follow_the_users_xdg_settings) {
    GtkDesktop desktop;
    EXPECT_EQ(desktop.homeDirectory(), sandbox->home);
    EXPECT_EQ(desktop.temporaryDirectory(), sandbox->root / "tmp");

    struct Case {
        const char* name;
        std::string userDirs;
        std::optional<std::filesystem::path> download;
    };
    const Case cases[] = {
        // GLib keeps an earlier value when a reload finds none: unset comes first.
        {"not configured", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
        {"configured", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", sandbox->home / "Fetched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(sandbox->config / "user-dirs.dirs", c.userDirs);
        // GLib caches these folders, so a rewritten file has no effect until the cache is
        // reloaded. In the second case $HOME/Fetched then expands to the sandbox's home/Fetched.
        g_reload_user_special_dirs_cache();
        EXPECT_EQ(desktop.downloadDirectory(), c.download);
    }
}

// Stands in for the panel's web view where only its widget matters.
class WidgetWebView final : public WebView, public HasGtkWidget {
  public:
    // Borrows the widget: the fixture's window_ or loose_ keeps it alive, so this object must not
    // be used after TearDown() has released them.
    explicit WidgetWebView(GtkWidget* widget) : widget_(widget) {}
    void evaluateJavaScript(const std::string&) override {}
    void evaluateJavaScriptInDocument(const std::string&, DocumentToken) override {}
    void loadHTMLString(const std::string&, const std::optional<std::string>&) override {}
    void setUIDelegate(std::weak_ptr<UIDelegate>) override {}
    void setInspectable(bool) override {}
    void setWebContentProcessTerminationHandler(std::function<void()>) override {}
    GtkWidget* gtkWidget() const override { return widget_; }

  private:
    GtkWidget* widget_;
};

// uris is empty both before any answer and after an answer without files; calls tells the two
// apart.
struct Answer {
    int calls = 0;
    std::optional<std::vector<std::string>> uris;
};

// Drives GTK's chooser through its own widgets: webView() gives the request a home,
// waitForChooser() finds the dialog among the toplevels, showFolder() and select() work its list,
// and respond() presses a button.
class FileChooserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Three files and one folder make the four rows that showFolder() waits for in
        // files_.path().
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) files_.write(name);
        std::filesystem::create_directory(files_.path() / "folder");
        inner_ = files_.write("folder/inner.txt");
    }

    // Also run between the cases of a table, so each starts with no windows.
    void TearDown() override {
        if (GtkWidget* dialog = findChooser()) gtk_window_destroy(GTK_WINDOW(dialog));
        // Cleared while being destroyed, because gtest calls TearDown() again after the tables
        // have called it themselves.
        if (window_) gtk_window_destroy(std::exchange(window_, nullptr));
        loose_.reset();
        spinFor(50ms);
    }

    // A web view inside a window, or one that is in no window at all.
    WidgetWebView webView(bool inWindow) {
        GtkWidget* widget = gtk_label_new("web view");
        if (inWindow) {
            window_ = showWindow(widget, 400, 300, "panel");
        } else {
            // Without a parent a new widget has just a floating reference; sinking it makes loose_
            // the owner.
            loose_.reset(GTK_WIDGET(g_object_ref_sink(widget)));
        }
        return WidgetWebView(widget);
    }

    // Captures by reference, so the Answer must outlive the completion and whatever holds a copy
    // of it.
    FileChooserCompletion recordInto(Answer& answer) {
        return [&answer](std::optional<std::vector<std::string>> uris) {
            ++answer.calls;
            answer.uris = std::move(uris);
        };
    }

    // Returns a borrowed pointer, or null. g_list_model_get_item() adds a reference that g_autoptr
    // drops on return, while GTK keeps its own until the window is destroyed.
    static GtkWidget* findChooser() {
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            g_autoptr(GtkWidget) window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
            if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window)) return window;
        }
        return nullptr;
    }

    // The predicate leaves the dialog it found in the local. On a timeout the failure is recorded
    // and null returned, so callers assert on the result before using it.
    GtkWidget* waitForChooser() {
        GtkWidget* dialog = nullptr;
        EXPECT_TRUE(spinUntil([&] { return (dialog = findChooser()) != nullptr; }))
            << "no file chooser was shown";
        return dialog;
    }

    // GTK 4.8's chooser lists a folder in a GtkTreeView.
    static GtkTreeView* findFileList(GtkWidget* widget) {
        // Drawable means visible and mapped, which passes over tree views on pages of the chooser
        // that are not showing.
        if (GTK_IS_TREE_VIEW(widget) && gtk_widget_is_drawable(widget))
            return GTK_TREE_VIEW(widget);
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
             child = gtk_widget_get_next_sibling(child)) {
            if (GtkTreeView* found = findFileList(child)) return found;
        }
        return nullptr;
    }

    // Opens `folder` in the chooser and waits until its rows are listed.
    GtkTreeView* showFolder(GtkWidget* dialog, const std::filesystem::path& folder, int rows) {
        g_autoptr(GFile) location = g_file_new_for_path(folder.c_str());
        EXPECT_TRUE(
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), location, nullptr));
        GtkTreeView* list = nullptr;
        EXPECT_TRUE(spinUntil([&] {
            // Looked up anew on each turn, since the list and its model may turn up after the
            // folder has begun to load. The row count must match exactly, so a half-filled list
            // does not pass.
            list = findFileList(dialog);
            GtkTreeModel* model = list ? gtk_tree_view_get_model(list) : nullptr;
            return model && gtk_tree_model_iter_n_children(model, nullptr) == rows;
        })) << "the folder's rows were not listed";
        return list;
    }

    // Selects rows by file name, as clicks (with Ctrl for the later ones) would.
    static void select(GtkTreeView* list, const std::vector<std::string>& names) {
        GtkTreeModel* model = gtk_tree_view_get_model(list);
        // Found by type, as the column's number is a detail of GTK's chooser.
        int fileColumn = -1;
        for (int column = 0; column < gtk_tree_model_get_n_columns(model); ++column) {
            if (g_type_is_a(gtk_tree_model_get_column_type(model, column), G_TYPE_FILE)) {
                fileColumn = column;
                break;
            }
        }
        ASSERT_GE(fileColumn, 0) << "the file list has no file column";
        GtkTreeSelection* selection = gtk_tree_view_get_selection(list);
        // Makes a later call replace the earlier selection instead of adding to it.
        gtk_tree_selection_unselect_all(selection);
        for (const auto& name : names) {
            bool found = false;
            GtkTreeIter row;
            for (bool more = gtk_tree_model_get_iter_first(model, &row); more && !found;
                 more = gtk_tree_model_iter_next(model, &row)) {
                g_autoptr(GFile) file = nullptr;
                // The model hands out a new reference for an object column, hence g_autoptr; -1
                // ends the column list.
                gtk_tree_model_get(model, &row, fileColumn, &file, -1);
                g_autofree gchar* base = file ? g_file_get_basename(file) : nullptr;
                if (base && name == base) {
                    gtk_tree_selection_select_iter(selection, &row);
                    found = true;
                }
            }
            ASSERT_TRUE(found) << name << " is not listed";
        }
        spinFor(50ms);
    }

    // Presses the dialog's real button instead of sending the response, so the chooser's own
    // handling of Open runs first, such as entering a folder.
    static void respond(GtkWidget* dialog, int response) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        ASSERT_NE(button, nullptr);
        g_signal_emit_by_name(button, "clicked");
    }

    TemporaryDirectory files_;
    std::filesystem::path inner_;
    // Null for a free-standing view, which is also the parent the chooser is then expected to
    // have.
    GtkWindow* window_ = nullptr;
    GObjectPtr<GtkWidget> loose_;
};

TEST_F(FileChooserTest, accept_answers_the_chosen_files_in_the_choosers_order) {
    struct Case {
        const char* name;
        bool inWindow;
        bool multiple;
        std::vector<std::string> clicked;
        std::vector<std::string> answered;
    };
    // Clicks are given in one order and answered in the list's: c.txt then a.txt comes back as
    // a.txt, c.txt. With single selection the last click is what remains, a.txt.
    const Case cases[] = {
        {"several, on a window", true, true, {"c.txt", "a.txt"}, {"a.txt", "c.txt"}},
        {"one, on a window", true, false, {"c.txt", "a.txt"}, {"a.txt"}},
        {"several, free-standing", false, true, {"b.txt", "c.txt"}, {"b.txt", "c.txt"}},
        {"one, free-standing", false, false, {"b.txt"}, {"b.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GtkDesktop desktop;
        Answer answer;
        auto view = webView(c.inWindow);
        desktop.chooseFiles({.allowsMultipleSelection = c.multiple}, view, recordInto(answer));
        GtkWidget* dialog = waitForChooser();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window_);
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
                  GTK_FILE_CHOOSER_ACTION_OPEN);
        EXPECT_EQ(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)), c.multiple);

        // GObject sets this local to null when the dialog is disposed of, which is how the end of
        // the case sees that the chooser was let go.
        g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog));

        GtkTreeView* list = showFolder(dialog, files_.path(), 4);
        ASSERT_NE(list, nullptr);
        select(list, c.clicked);
        respond(dialog, GTK_RESPONSE_ACCEPT);
        ASSERT_TRUE(spinUntil([&] { return answer.calls > 0; }));

        std::vector<std::string> expected;
        for (const auto& name : c.answered) expected.push_back(uriOf(files_.path() / name));
        ASSERT_TRUE(answer.uris.has_value());
        EXPECT_EQ(*answer.uris, expected);
        // Answered once, and the chooser let go.
        spinFor(100ms);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(dialog, nullptr);
        // If the dialog still lives, the link must be cut: the local is about to leave scope and
        // GObject would later write to it.
        if (dialog)
            g_object_remove_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog));
        TearDown();
    }
}

TEST_F(FileChooserTest, ending_without_open_answers_none_not_an_empty_list) {
    struct Case {
        const char* name;
        bool inWindow;
        std::function<void(GtkWidget*)> end;
    };
    const Case cases[] = {
        {"cancel button", true, [](GtkWidget* dialog) { respond(dialog, GTK_RESPONSE_CANCEL); }},
        {"window closed", true, [](GtkWidget* dialog) { gtk_window_close(GTK_WINDOW(dialog)); }},
        {"cancel, free-standing", false,
         [](GtkWidget* dialog) { respond(dialog, GTK_RESPONSE_CANCEL); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GtkDesktop desktop;
        Answer answer;
        auto view = webView(c.inWindow);
        desktop.chooseFiles({.allowsMultipleSelection = true}, view, recordInto(answer));
        GtkWidget* dialog = waitForChooser();
        ASSERT_NE(dialog, nullptr);
        // Files were picked, but the user backed out.
        GtkTreeView* list = showFolder(dialog, files_.path(), 4);
        ASSERT_NE(list, nullptr);
        select(list, {"a.txt"});
        c.end(dialog);
        ASSERT_TRUE(spinUntil([&] { return answer.calls > 0; }));
        // Backing out can be noticed in two ways, by the response and by the closing of the
        // window; a second answer would show up in this time.
        spinFor(100ms);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_FALSE(answer.uris.has_value());
        TearDown();
    }
}

// Directories are asked for here, yet the chooser must stay in open-file mode, where Open on a
// folder enters it rather than choosing it.
TEST_F(FileChooserTest, a_directory_is_never_answered_whatever_is_asked) {
    GtkDesktop desktop;
    Answer answer;
    auto view = webView(true);
    desktop.chooseFiles({.canChooseDirectories = true, .allowsMultipleSelection = true}, view,
                        recordInto(answer));
    GtkWidget* dialog = waitForChooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkTreeView* list = showFolder(dialog, files_.path(), 4);
    ASSERT_NE(list, nullptr);

    // With a file beside it, Open refuses; alone, Open goes into the folder.
    select(list, {"folder", "a.txt"});
    respond(dialog, GTK_RESPONSE_ACCEPT);
    spinFor(300ms);
    EXPECT_EQ(answer.calls, 0);
    select(list, {"folder"});
    respond(dialog, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spinUntil([&] {
        // Entering the folder shows as a change of the current folder. The path is null when there
        // is no current folder or it has no local path.
        g_autoptr(GFile) current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        g_autofree gchar* path = current ? g_file_get_path(current) : nullptr;
        return path && files_.path() / "folder" == path;
    }));
    EXPECT_EQ(answer.calls, 0);

    list = showFolder(dialog, files_.path() / "folder", 1);
    ASSERT_NE(list, nullptr);
    select(list, {"inner.txt"});
    respond(dialog, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spinUntil([&] { return answer.calls > 0; }));
    // An empty optional does not equal a vector, so this also fails when no list was answered.
    EXPECT_EQ(answer.uris, std::vector<std::string>{uriOf(inner_)});
}

}  // namespace
}  // namespace quillora::gtk

// Order matters: the environment comes first, then the handler's files, then the sandbox pointer,
// then GTK and the tests. root is a local too, so the directory is there until the tests have
// returned.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);

    // GIO reads these once, on first use: set them before anything starts it.
    const quillora::test::TemporaryDirectory root("quillora-desktop");
    quillora::gtk::Sandbox box;
    box.root = root.path();
    box.home = box.root / "home";
    box.config = box.root / "config";
    box.openedLog = box.root / "opened.log";
    const auto data = box.root / "data";
    for (const auto& dir : {box.home, box.config, data, box.root / "cache", box.root / "tmp"}) {
        std::filesystem::create_directories(dir);
    }
    setenv("HOME", box.home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", box.config.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CACHE_HOME", (box.root / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (box.root / "state").c_str(), 1);
    setenv("TMPDIR", (box.root / "tmp").c_str(), 1);
    // With no desktop named, GIO goes by the plain mimeapps.list and looks for no desktop-specific
    // variant before it.
    unsetenv("XDG_CURRENT_DESKTOP");

    const auto handler = box.root / "record-url";
    // Quoting "$1" keeps the & and ? of a URL from the shell, and printing through %s keeps its
    // %20 from being read as a format.
    quillora::test::writeFile(
        handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + box.openedLog.string() + "'\n");
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    // %u passes a single URL as one argument, which the script sees as $1. GIO finds the entry
    // because data is XDG_DATA_HOME.
    quillora::test::writeFile(data / "applications" / "quillora-test-browser.desktop",
                              "[Desktop Entry]\nType=Application\nName=Quillora Test Browser\n"
                              "Exec=" +
                                  handler.string() +
                                  " %u\n"
                                  "MimeType=x-scheme-handler/https;\nNoDisplay=true\n");
    // Names the entry as the default, ahead of a browser installed on the machine.
    quillora::test::writeFile(box.config / "mimeapps.list",
                              "[Default Applications]\n"
                              "x-scheme-handler/https=quillora-test-browser.desktop\n");
    quillora::gtk::sandbox = &box;

    // GTK records chosen files as recently used, under the program's names.
    // With an application name but no program name, GLib 2.74 writes an entry
    // that crashes the next chooser when it reads it back.
    g_set_prgname("quillora-desktop-tests");
    g_set_application_name("Quillora desktop tests");
    if (!gtk_init_check()) {
        fprintf(stderr, "these tests need a display: run them under xvfb-run\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}

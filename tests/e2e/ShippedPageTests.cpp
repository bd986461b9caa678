// The page as this build ships it, in the real panel: the page library loads
// from the page's import map under the panel's https origin, a picked or
// dropped file lands in Downloads and the tray, and the page tells the user
// what happened in plain words.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "E2EEnvironment.h"
#include "FileChooserDriver.h"
#include "PanelHarness.h"

namespace quillora::e2e {
namespace {

using test::readFile;

const std::filesystem::path kShippedPage =
    std::filesystem::path(QUILLORA_BUNDLE_BUILD_DIR) / "Resources" / "panel" / "index.html";

// Every test here gets a panel of its own and an import folder cleared beforehand. The tests act
// through scripts in the page, then compare what the page says with what lies in the folder.
class ShippedPage : public testing::Test {
  protected:
    void SetUp() override {
        // The folder's path is the same for all these tests, so files from an earlier one would
        // break the checks for exactly one saved file. remove_all also takes away a plain file at
        // that path, which the failed-save test puts there and may leave behind if it stops early.
        std::error_code ignored;
        std::filesystem::remove_all(importFolder(), ignored);
        PanelOptions options;
        options.settings = Settings::build();
        options.pageHtml = readFile(kShippedPage);
        // Checked before the panel exists: with an empty page the failure would show up later, as
        // a wait for the bridge that runs out. A fatal failure in SetUp keeps the test body from
        // running.
        ASSERT_FALSE(options.pageHtml.empty()) << kShippedPage;
        panel = std::make_unique<Panel>(std::move(options));
        ASSERT_TRUE(panel->waitUntilLoaded());
        // The module ran: the library came from the import map, not the network.
        ASSERT_TRUE(panel->waitFor("document.documentElement.dataset.bridge === 'ready'"));
    }

    // Runs even when a test stopped halfway, for example when pick() returned with its dialog
    // still open, and it runs before the fixture destroys the panel.
    void TearDown() override { closeFileChooserDialogs(); }

    // The ASSERT returns from this helper, not from the test that called it. The test is marked as
    // failed but carries on with its next line.
    void run(const std::string& script) {
        auto result = panel->evaluate(script);
        ASSERT_TRUE(result) << script << ": " << result.error;
    }

    // A failure comes back as text and not as an assertion, so the caller's comparison prints the
    // script error next to the wording it expected.
    std::string text(const std::string& id) {
        auto result = panel->evaluate("document.getElementById('" + id + "').textContent");
        return result && result.value->is_string() ? result.value->get<std::string>()
                                                   : "error: " + result.error;
    }

    // Picks `name` from `folder` through the page's "Choose a file" button.
    void pick(const std::filesystem::path& folder, const std::string& name) {
        run("document.getElementById('choose').click()");
        GtkWidget* dialog = waitForFileChooserDialog();
        ASSERT_NE(dialog, nullptr) << "no file chooser was shown";
        ASSERT_TRUE(selectInFileChooser(dialog, folder, name));
        ASSERT_TRUE(respondToFileChooser(dialog, GTK_RESPONSE_ACCEPT));
        // The page enables the import button once it holds a file. Clicking earlier would do
        // nothing, since a disabled button ignores click().
        ASSERT_TRUE(panel->waitFor("!document.getElementById('import').disabled"));
    }

    std::unique_ptr<Panel> panel;
};

TEST_F(ShippedPage, a_picked_file_is_saved_and_the_page_says_where_it_went) {
    TemporaryDirectory folder;
    const std::string media = "shipped page media";
    // The stream is a temporary, closed at the end of this statement, so the whole content is on
    // disk before the chooser opens.
    std::ofstream(folder.path() / "take 2.mov") << media;
    pick(folder.path(), "take 2.mov");
    EXPECT_EQ(text("chosen"), "take 2.mov");
    run("document.getElementById('import').click()");
    // Waits for the outcome class and not for the wording, so a changed sentence fails in the
    // comparison below, with both texts shown, and not as a timeout.
    ASSERT_TRUE(
        panel->waitFor("document.getElementById('import-result').classList.contains('ok')"));
    EXPECT_EQ(text("import-result"),
              "Saved. Now drag it from the strip at the bottom of this panel into your timeline.");
    const auto files = importedFiles();
    ASSERT_EQ(files.size(), 1u);
    // The saved name carries a prefix that ends in a hyphen. The prefix is not known here, so only
    // the tail is compared.
    EXPECT_TRUE(files[0].ends_with("-take 2.mov")) << files[0];
    EXPECT_EQ(readFile(importFolder() / files[0]), media);
    EXPECT_TRUE(panel->trayCaption().find("take 2.mov") != std::string::npos)
        << panel->trayCaption();
}

TEST_F(ShippedPage, a_name_the_panel_does_not_take_is_saved_under_a_plain_name) {
    TemporaryDirectory folder;
    std::ofstream(folder.path() / "café (final).mov") << "final";
    pick(folder.path(), "café (final).mov");
    run("document.getElementById('import').click()");
    ASSERT_TRUE(
        panel->waitFor("document.getElementById('import-result').classList.contains('ok')"));
    // The é and the two parentheses each become one underscore, while the letters, the space and
    // the dot stay: "café (final).mov" gives "caf_ _final_.mov". So é counts as one character, not
    // as its two UTF-8 bytes. Because the name changed, the message quotes the new one.
    EXPECT_EQ(text("import-result"),
              "Saved as “caf_ _final_.mov”. Now drag it from the strip at the bottom of this panel "
              "into your timeline.");
    const auto files = importedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ends_with("-caf_ _final_.mov")) << files[0];
}

TEST_F(ShippedPage, a_failed_save_is_explained_and_the_user_can_try_again) {
    // The import folder cannot be made: a file stands in its place.
    std::filesystem::create_directories(E2EEnvironment::downloads());
    // Opening a file for writing makes no folders, which is why the downloads folder is created
    // first. SetUp has already cleared this path, so a plain file can take it.
    std::ofstream(importFolder()) << "in the way";
    TemporaryDirectory folder;
    std::ofstream(folder.path() / "clip.mp4") << "clip";
    pick(folder.path(), "clip.mp4");
    run("document.getElementById('import').click()");
    ASSERT_TRUE(
        panel->waitFor("document.getElementById('import-result').classList.contains('bad')"));
    EXPECT_EQ(text("import-result"),
              "“clip.mp4” could not be saved in Downloads. Make sure your computer has enough free "
              "space and that the Downloads folder can be written to, then try again.");
    // An enabled button means the user can send again without choosing anew. No second save is
    // attempted here.
    EXPECT_TRUE(panel->waitFor("!document.getElementById('import').disabled"));
    std::filesystem::remove(importFolder());
}

TEST_F(ShippedPage, a_file_dropped_on_the_page_is_chosen) {
    // The File is made by script and has no path on disk, so its content has to come from the page
    // itself. The event does not bubble by default, hence the dispatch on the section; cancelable
    // lets a preventDefault() in the page take effect.
    run("(() => {"
        "  const transfer = new DataTransfer();"
        "  transfer.items.add(new File(['dropped'], 'dropped.txt'));"
        "  const section = document.getElementById('import-section');"
        "  section.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, cancelable: "
        "true}));"
        "})()");
    ASSERT_TRUE(panel->waitFor("!document.getElementById('import').disabled"));
    EXPECT_EQ(text("chosen"), "dropped.txt");
    run("document.getElementById('import').click()");
    ASSERT_TRUE(
        panel->waitFor("document.getElementById('import-result').classList.contains('ok')"));
    const auto files = importedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readFile(importFolder() / files[0]), "dropped");
}

TEST_F(ShippedPage, its_link_opens_this_builds_website) {
    const std::string site = "https://" + Settings::build().vendorWebHost + "/";
    // The list belongs to the environment and may already hold addresses opened by other tests.
    // The test therefore waits for it to grow past this copy and looks at the last entry.
    const auto openedBefore = E2EEnvironment::openedURIs();
    run("document.getElementById('open-site').click()");
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return E2EEnvironment::openedURIs().size() > openedBefore.size(); }));
    EXPECT_EQ(E2EEnvironment::openedURIs().back(), site);
}

TEST(ShippedPageOutsideThePanel, says_where_it_works_and_offers_nothing) {
    // A bare web view under the same origin: no channel, so no bridge.
    GtkWidget* view = webkit_web_view_new();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    gtk_window_present(GTK_WINDOW(window));
    const std::string html = readFile(kShippedPage);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(),
                              Settings::build().panelOriginURL.c_str());
    EXPECT_TRUE(waitForCondition(WEBKIT_WEB_VIEW(view),
                                 "document.documentElement.dataset.bridge === 'unavailable'"));
    auto shown = evaluate(WEBKIT_WEB_VIEW(view), "document.getElementById('outside').textContent");
    ASSERT_TRUE(shown) << shown.error;
    EXPECT_EQ(*shown.value,
              "This page works inside the Quillora panel. Open the panel from your video editor to "
              "use it.");
    auto buttons = evaluate(WEBKIT_WEB_VIEW(view),
                            "[...document.querySelectorAll('button')].every(b => b.disabled)");
    ASSERT_TRUE(buttons) << buttons.error;
    EXPECT_EQ(*buttons.value, true);
    gtk_window_destroy(GTK_WINDOW(window));
}

}  // namespace
}  // namespace quillora::e2e

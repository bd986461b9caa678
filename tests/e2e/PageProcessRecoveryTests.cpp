// The page's web process killed under the real panel, as an out-of-memory kill
// does: the page comes back and answers again; killed twice in a short time,
// the panel says so and its button loads the page again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "E2EEnvironment.h"
#include "GtkRootView.h"
#include "PanelHarness.h"
#include "support/Bytes.h"

namespace quillora::e2e {
namespace {

using test::base64Encode;

constexpr std::string_view kNetworkProcess = "WebKitNetworkPr";

// The web view's entries in the panel's log, each as its fields; still printed.
std::vector<std::map<std::string, std::string>>& webViewLog() {
    static std::vector<std::map<std::string, std::string>> entries;
    return entries;
}
GLogWriterOutput keepWebViewEntry(GLogLevelFlags level, const GLogField* fields, gsize count,
                                  gpointer data) {
    std::map<std::string, std::string> entry;
    for (gsize i = 0; i < count; ++i) {
        if (fields[i].length < 0) entry[fields[i].key] = static_cast<const char*>(fields[i].value);
    }
    if (entry["GLIB_DOMAIN"] == "quillora-webview") webViewLog().push_back(std::move(entry));
    return g_log_writer_standard_streams(level, fields, count, data);
}

constexpr const char* kPage =
    "<!doctype html><meta charset=utf-8><title>recovering page</title><script>"
    "window.acks = [];"
    "window.__quilloraImportAck = (id, ok) => acks.push([id, ok]);"
    "window.startedAt = Date.now();"
    "</script>";

class PageProcessRecovery : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // GLib takes one writer per process.
        static std::once_flag once;
        std::call_once(once, [] { g_log_set_writer_func(keepWebViewEntry, nullptr, nullptr); });
    }

    void SetUp() override {
        std::error_code ignored;
        std::filesystem::remove_all(importFolder(), ignored);
        // WebKit may keep an earlier test's web process for a later view: it
        // goes first, so that the panel's process is the only one.
        for (const pid_t pid : descendantsNamed(kWebProcessName)) kill(pid, SIGKILL);
        ASSERT_TRUE(runMainLoopUntil([] { return descendantsNamed(kWebProcessName).empty(); }));
        panel = openPanelOnEmptyImportFolder(kPage);
        ASSERT_TRUE(panel);
    }

    // Kills the page's process as the kernel's out-of-memory killer would.
    void killPageProcess() {
        const auto processes = descendantsNamed(kWebProcessName);
        ASSERT_EQ(processes.size(), 1u) << "not one web process of the panel's own";
        kill(processes.front(), SIGKILL);
    }

    // An import through the page, answered true and written.
    void importAnswered(const std::string& id) {
        const std::string post =
            "window.webkit.messageHandlers.quillora.postMessage({type: "
            "'import-media', ackId: '" +
            id + "', name: '" + id + ".txt', base64: '" + base64Encode(id) + "'}); true";
        ASSERT_TRUE(panel->evaluate(post));
        ASSERT_TRUE(panel->waitFor("acks.some(([id, ok]) => id === '" + id + "' && ok)"));
    }

    GtkWidget* problemButton() const {
        auto* root = dynamic_cast<gtk::GtkRootView*>(panel->controller().view());
        return root ? root->pageProblemButton() : nullptr;
    }

    std::unique_ptr<Panel> panel;
};

TEST_F(PageProcessRecovery, a_killed_page_comes_back_and_answers_an_import_again) {
    importAnswered("before");
    const std::string captionBefore = panel->trayCaption();
    webViewLog().clear();
    killPageProcess();
    // The page is the bundled one again, with an empty list of answers.
    ASSERT_TRUE(panel->waitFor("window.acks && acks.length === 0"));
    // The log says why, as a field of its own, and nothing of the page.
    ASSERT_EQ(webViewLog().size(), 1u);
    EXPECT_EQ(webViewLog()[0]["QUILLORA_WEB_PROCESS_END"], "crashed");
    EXPECT_EQ(webViewLog()[0]["MESSAGE"], "The page's web process ended (crashed)");
    EXPECT_FALSE(webViewLog()[0]["CODE_LINE"].empty());
    EXPECT_EQ(panel->evaluate("document.title").value, "recovering page");
    importAnswered("after");
    EXPECT_EQ(importedFiles().size(), 2u);
    EXPECT_EQ(problemButton(), nullptr);
    EXPECT_NE(panel->trayCaption(), captionBefore) << "the tray shows the newest import";
}

TEST_F(PageProcessRecovery, killed_twice_in_a_short_time_the_panel_asks_and_its_button_reloads) {
    importAnswered("first");
    const std::string caption = panel->trayCaption();
    killPageProcess();
    ASSERT_TRUE(panel->waitFor("window.acks && acks.length === 0"));
    killPageProcess();
    ASSERT_TRUE(runMainLoopUntil([&] { return problemButton() != nullptr; }));
    EXPECT_FALSE(gtk_widget_get_visible(panel->webViewWidget()));
    EXPECT_EQ(panel->trayCaption(), caption) << "the tray keeps its file";
    // The page stays down until the user asks.
    runMainLoopFor(1s);
    EXPECT_NE(problemButton(), nullptr);

    g_signal_emit_by_name(problemButton(), "clicked");
    EXPECT_EQ(problemButton(), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(panel->webViewWidget()));
    ASSERT_TRUE(panel->waitFor("window.acks && acks.length === 0"));
    importAnswered("again");
}

// WebKit starts a new network process by itself when the page next needs one;
// the page keeps working without the panel doing anything.
TEST_F(PageProcessRecovery, a_killed_network_process_is_replaced_by_webkit) {
    const auto network = descendantsNamed(kNetworkProcess);
    ASSERT_FALSE(network.empty()) << "no network process found";
    for (const pid_t pid : network) kill(pid, SIGKILL);
    importAnswered("without-network");
    // A request (refused on loopback) needs a network process again. One made
    // before the web process has seen its network process go fails inside
    // WebKit and starts none, so the page asks again until one has started.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            const auto now = descendantsNamed(kNetworkProcess);
            if (!now.empty() && now != network) return true;
            (void)panel->evaluate(
                "if (window.fetched !== 'no') { window.fetched = 'no';"
                " fetch('https://127.0.0.1:47813/')"
                ".then(() => fetched = 'yes', () => fetched = 'refused'); } true");
            return false;
        },
        ::quillora::test::kPatience));
    importAnswered("after-network");
    EXPECT_EQ(problemButton(), nullptr);
}

}  // namespace
}  // namespace quillora::e2e

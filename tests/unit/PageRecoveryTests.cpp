// The page's process ending under the panel (a crash, an out-of-memory kill):
// the page comes back as at the start, answers meant for the dead document go
// nowhere, and a page that dies again at once is not restarted in a loop.
#include <gtest/gtest.h>

#include <fstream>

#include "support/LoadedPanel.h"

namespace quillora::test {
namespace {

using Controller = WorkflowExtensionViewController;

class PageRecovery : public PanelFixture {
  protected:
    PageRecovery() {
        const auto dir = temp.path() / "bundle" / "Resources" / "panel";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "index.html", std::ios::binary) << "<p>the page</p>";
    }
    FakeRootView& root() { return *platform.views->lastRoot; }
    // The page's process ends, then the main loop turns.
    void pageProcessDies() {
        web().terminateWebContentProcess();
        platform.queue->drain();
    }
};

TEST_F(PageRecovery, the_page_is_loaded_again_as_at_the_start_and_the_tray_keeps_its_file) {
    post({{"type", "import-media"}, {"ackId", "a"}, {"name", "a.mp4"}, {"base64", "YQ=="}});
    const auto staged = controller->mediaTray().fileURL();
    ASSERT_TRUE(staged);
    ASSERT_EQ(web().loads.size(), 1u);

    web().terminateWebContentProcess();
    EXPECT_EQ(web().loads.size(), 1u) << "loaded again inside the view's own signal";
    platform.queue->drain();
    ASSERT_EQ(web().loads.size(), 2u);
    EXPECT_EQ(web().loads[1].html, web().loads[0].html);
    EXPECT_EQ(web().loads[1].baseURL, web().loads[0].baseURL);
    EXPECT_EQ(controller->mediaTray().fileURL(), staged);
    EXPECT_FALSE(controller->mediaTray().isHidden());
    EXPECT_FALSE(root().pageProblem);
}

TEST_F(PageRecovery, a_second_end_within_the_window_asks_the_user_and_the_button_loads_the_page) {
    pageProcessDies();
    platform.clock->now += Controller::pageRestartWindow - 1;
    pageProcessDies();
    EXPECT_EQ(web().loads.size(), 2u) << "the page was restarted in a loop";
    ASSERT_TRUE(root().pageProblem);
    EXPECT_EQ(root().pageProblem->text, Controller::pageStoppedNotice);
    EXPECT_EQ(root().pageProblem->buttonTitle, "Reload");

    root().pageProblem->onButton();
    EXPECT_EQ(web().loads.size(), 3u);
    EXPECT_FALSE(root().pageProblem);

    // Ends far apart are each recovered by themselves.
    platform.clock->now += Controller::pageRestartWindow + 1;
    pageProcessDies();
    EXPECT_EQ(web().loads.size(), 4u);
    EXPECT_FALSE(root().pageProblem);
}

TEST_F(PageRecovery, answers_meant_for_the_dead_document_are_never_evaluated) {
    platform.imports->hold = true;
    controller->userContentController(
        {"quillora",
         MessageBody::fromJSON({{"type", "import-media"}, {"ackId", "late"}, {"name", "b.bin"}},
                               {{"base64", TextPageString::fromUTF8("Ymln")}}),
         web().shownDocument});
    pageProcessDies();
    do {
        platform.queue->drain();
    } while (platform.imports->runNext());
    EXPECT_TRUE(web().scripts.empty());
    EXPECT_EQ(web().droppedScripts.size(), 1u);
}

}  // namespace
}  // namespace quillora::test

/*
 * Tests how the panel's view controller is created, what it sets up when its view loads, and how
 * it passes file choices on. The construction tests make a controller on a fake platform and read
 * its state, mostly before any view exists. The others use PanelFixture, which gives them a
 * controller already loaded, and then inspect what the fake views and desktop recorded. LoadPanel
 * postpones that set-up so that a test can first put a page on disk.
 */
#include <fstream>

#include "support/LoadedPanel.h"

namespace quillora::test {
namespace {

using Controller = WorkflowExtensionViewController;

TEST(ControllerConstruction, fresh_controller_has_tray_no_web_view_and_zero_generation) {
    TestPlatform platform;
    auto controller =
        Controller::create(std::nullopt, std::nullopt, platform.services(), testSettings());
    // Creation alone makes no web view; it is there only once the view has loaded.
    EXPECT_EQ(controller->webView(), nullptr);
    EXPECT_EQ(controller->authGeneration(), 0);
    EXPECT_EQ(controller->panelBaseURL(), "https://auth.quillora.test/");
    EXPECT_EQ(controller->mediaTray().fileURL(), std::nullopt);
    EXPECT_EQ(controller->mediaTray().caption(), "");
}

TEST(ControllerConstruction, archive_constructor_gives_the_same_initial_state) {
    TestPlatform platform;
    auto archived = Controller::createWithCoder(Coder{std::nullopt, "/nonexistent/bundle"},
                                                platform.services(), testSettings());
    ASSERT_NE(archived, nullptr);
    EXPECT_EQ(archived->webView(), nullptr);
    EXPECT_EQ(archived->authGeneration(), 0);
    EXPECT_EQ(archived->panelBaseURL(), "https://auth.quillora.test/");
    // The path given in the Coder comes back as the bundle's root and need not exist on disk. The
    // default Coder below, which has no path, gives null and no controller.
    EXPECT_EQ(archived->nibBundle()->root(), "/nonexistent/bundle");
    EXPECT_EQ(Controller::createWithCoder(Coder{}, platform.services(), testSettings()), nullptr);
}

TEST(ControllerConstruction, unparsable_origin_leaves_no_base_url) {
    TestPlatform platform;
    auto settings = testSettings();
    // The space in the host makes the address unparsable. The controller is still created and its
    // view still loads, but with no base URL there is no trusted message origin either.
    settings.panelOriginURL = "https://auth quillora/";
    auto controller = Controller::create(std::nullopt, std::nullopt, platform.services(), settings);
    EXPECT_EQ(controller->panelBaseURL(), std::nullopt);
    controller->loadView();
    controller->viewDidLoad();
    EXPECT_EQ(platform.views->lastWebView->configuration.trustedMessageOrigin, std::nullopt);
}

TEST(ControllerConstruction, registry_creates_the_controller_by_its_plain_name) {
    TestPlatform platform;
    ViewControllerRegistry registry;
    Controller::registerClass(registry, platform.services(), testSettings());
    ASSERT_NE(registry.find("WorkflowExtensionViewController"), nullptr);
    // Lookup is by the exact string, so the name qualified with its namespace finds nothing.
    EXPECT_EQ(registry.find("quillora.WorkflowExtensionViewController"), nullptr);
    // find returns a pointer to a factory, hence the dereference before the call. The cast then
    // proves that the factory made this class and not just some view controller.
    auto made = (*registry.find("WorkflowExtensionViewController"))(std::nullopt, Bundle("/b"));
    ASSERT_NE(dynamic_cast<Controller*>(made.get()), nullptr);
    EXPECT_EQ(made->nibName(), std::nullopt);
}

TEST_F(PanelFixture, view_did_load_builds_the_panel) {
    EXPECT_EQ(controller->view()->width(), 600);
    EXPECT_EQ(controller->view()->height(), 760);
    ASSERT_NE(controller->webView(), nullptr);
    EXPECT_EQ(web().uiDelegate.lock().get(), controller.get());
    ASSERT_EQ(web().configuration.scriptMessageHandlers.size(), 1u);
    EXPECT_EQ(web().configuration.scriptMessageHandlers[0].name, "quillora");
    EXPECT_EQ(web().configuration.scriptMessageHandlers[0].handler.lock().get(), controller.get());
    EXPECT_EQ(web().configuration.trustedMessageOrigin, "https://auth.quillora.test");
    EXPECT_TRUE(controller->mediaTray().isHidden());
    EXPECT_EQ(platform.views->lastRoot->webView, controller->webView());
    // The root view gets the tray's widget and height at load, although the tray is still hidden
    // then.
    EXPECT_EQ(platform.views->lastRoot->trayWidget, &controller->mediaTray().widget());
    EXPECT_EQ(platform.views->lastRoot->trayHeight, 56);
}

TEST_F(PanelFixture, web_view_holds_the_controller_only_weakly) {
    std::weak_ptr<Controller> weak = controller;
    // The web view refers to the controller as delegate and as message handler. If either were an
    // owning reference, the two would keep each other alive and the weak pointer would not expire
    // here.
    controller.reset();
    EXPECT_TRUE(weak.expired());
}

class LoadPanel : public PanelFixture {
  protected:
    // GoogleTest calls SetUp before the test body. Leaving it empty lets the test write the page
    // first and then call load(), which runs the real set-up.
    void SetUp() override {}
    void load() { PanelFixture::SetUp(); }
    void writePage(const std::string& bytes) {
        auto dir = temp.path() / "bundle" / "Resources" / "panel";
        std::filesystem::create_directories(dir);
        // Binary mode keeps the bytes exactly as given, which matters for the invalid sequence
        // used below.
        std::ofstream(dir / "index.html", std::ios::binary) << bytes;
    }
};

TEST_F(LoadPanel, loads_the_page_as_html_under_the_base_url) {
    writePage("<p>caf\xC3\xA9</p>");
    load();
    ASSERT_EQ(web().loads.size(), 1u);
    EXPECT_EQ(web().loads[0].html, "<p>caf\xC3\xA9</p>");
    EXPECT_EQ(web().loads[0].baseURL, "https://auth.quillora.test/");
}

TEST_F(LoadPanel, missing_or_invalid_page_leaves_the_web_view_empty) {
    load();
    EXPECT_TRUE(web().loads.empty());

    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. Such a page must not be
    // loaded at all, not even in part.
    writePage("<p>\xC3\x28</p>");
    load();
    EXPECT_TRUE(web().loads.empty());
    EXPECT_TRUE(web().scripts.empty());
}

TEST_F(PanelFixture, file_chooser_asks_for_files_only_and_passes_the_answer_through) {
    std::vector<std::optional<std::vector<std::string>>> answers;
    for (bool multiple : {true, false}) {
        // The fake desktop only stores the request and its completion, so nothing is answered
        // until the test calls the completions further down.
        controller->runOpenPanel(web(), OpenPanelParameters{multiple},
                                 [&](auto urls) { answers.push_back(std::move(urls)); });
    }
    ASSERT_EQ(platform.desktop->chooserRequests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(platform.desktop->chooserRequests[i].canChooseFiles);
        EXPECT_FALSE(platform.desktop->chooserRequests[i].canChooseDirectories);
    }
    EXPECT_TRUE(platform.desktop->chooserRequests[0].allowsMultipleSelection);
    EXPECT_FALSE(platform.desktop->chooserRequests[1].allowsMultipleSelection);

    platform.desktop->chooserCompletions[0](std::vector<std::string>{"file:///a", "file:///b"});
    platform.desktop->chooserCompletions[1](std::nullopt);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], (std::vector<std::string>{"file:///a", "file:///b"}));
    // No choice must arrive as an empty optional, distinct from a list without files.
    EXPECT_EQ(answers[1], std::nullopt);
}

}  // namespace
}  // namespace quillora::test

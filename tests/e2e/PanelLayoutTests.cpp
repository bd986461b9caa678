// The panel's layout in a real window: the web view above a 56 px strip that
// the tray keeps whether it is shown or not.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "PanelHarness.h"
#include "support/Patience.h"

namespace quillora::e2e {
namespace {

// The defaulted comparison covers all four fields, and it also serves the comparisons between an
// optional Box and a Box below.
struct Box {
    int x, y, width, height;
    bool operator==(const Box&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Box. A
// failed comparison then prints "(0, 704) 600x56" instead of raw bytes.
void PrintTo(const Box& box, std::ostream* out) {
    *out << "(" << box.x << ", " << box.y << ") " << box.width << "x" << box.height;
}

// Where `widget` lies inside `ancestor`, in whole pixels.
std::optional<Box> boxIn(GtkWidget* widget, GtkWidget* ancestor) {
    graphene_rect_t bounds;
    // The null check comes first so that GTK is never given a null widget. No result also covers a
    // widget whose bounds cannot be computed relative to `ancestor`.
    if (!widget || !gtk_widget_compute_bounds(widget, ancestor, &bounds)) return std::nullopt;
    // The casts drop any fraction: 56.9 becomes 56.
    return Box{static_cast<int>(bounds.origin.x), static_cast<int>(bounds.origin.y),
               static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height)};
}

class PanelLayout : public testing::Test {
  protected:
    void SetUp() override {
        PanelOptions options;
        options.pageHtml = "<!doctype html><body style='margin:0;background:#123'></body>";
        panel = std::make_unique<Panel>(std::move(options));
        // Fatal, so no test measures a panel whose page did not load.
        ASSERT_TRUE(panel->waitUntilLoaded());
    }

    // Waits until the window has laid the panel out at `width` x `height`, then
    // says whether the web view and the tray (when shown) sit where they must.
    testing::AssertionResult laidOutAt(int width, int height) {
        GtkWidget* root = panel->rootWidget();
        // At 600x760 the web view is 600x704 from the top and the strip is 600x56 from y 704. The
        // web view's box does not depend on whether the tray is shown.
        const Box web{0, 0, width, height - 56};
        const Box strip{0, height - 56, width, 56};
        // Measures afresh on each call. A tray that is not mapped has no box.
        auto actual = [&] {
            std::optional<Box> tray;
            if (gtk_widget_get_mapped(panel->trayWidget())) tray = boxIn(panel->trayWidget(), root);
            return std::tuple{gtk_widget_get_width(root), gtk_widget_get_height(root),
                              boxIn(panel->webViewWidget(), root), tray};
        };
        auto correct = [&] {
            auto [w, h, webBox, trayBox] = actual();
            // Visible is what was asked for, mapped is what is on screen. A tray that is visible
            // but not yet mapped has no box, so the wait goes on until it fills the strip; a
            // hidden tray is not compared.
            const bool trayShown = gtk_widget_get_visible(panel->trayWidget());
            return w == width && h == height && webBox == web && (!trayShown || trayBox == strip);
        };
        if (runMainLoopUntil(correct, ::quillora::test::kPatience))
            return testing::AssertionSuccess();
        // Measured again after the wait gave up, so the message tells where the layout ended.
        auto [w, h, webBox, trayBox] = actual();
        auto text = [](const std::optional<Box>& box) {
            return box ? std::to_string(box->x) + "," + std::to_string(box->y) + " " +
                             std::to_string(box->width) + "x" + std::to_string(box->height)
                       : std::string("none");
        };
        return testing::AssertionFailure()
               << "root " << w << "x" << h << ", web view " << text(webBox) << ", tray "
               << text(trayBox) << "; wanted " << width << "x" << height;
    }

    void resize(int width, int height) {
        // Only requests the size; the new layout comes in later turns of the main loop, so callers
        // follow with laidOutAt().
        gtk_window_set_default_size(panel->window(), width, height);
    }

    std::unique_ptr<Panel> panel;
};

TEST_F(PanelLayout, the_web_view_ends_56_px_above_the_bottom_while_the_tray_is_hidden) {
    EXPECT_TRUE(panel->controller().mediaTray().isHidden());
    EXPECT_FALSE(gtk_widget_get_visible(panel->trayWidget()));
    ASSERT_TRUE(laidOutAt(600, 760));
    // The controller's view covers the whole window, strip included: 760 high, although the web
    // view is only 704.
    EXPECT_EQ(panel->controller().view()->width(), 600);
    EXPECT_EQ(panel->controller().view()->height(), 760);
}

TEST_F(PanelLayout, the_strips_follow_the_window_as_it_is_resized) {
    ASSERT_TRUE(laidOutAt(600, 760));
    // Grows in width, shrinks to 420x300, where 244 px remain for the web view, and returns to the
    // first size.
    for (auto [width, height] : {std::pair{900, 500}, std::pair{420, 300}, std::pair{600, 760}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        resize(width, height);
        EXPECT_TRUE(laidOutAt(width, height));
        EXPECT_EQ(panel->controller().view()->width(), width);
        EXPECT_EQ(panel->controller().view()->height(), height);
    }
}

TEST_F(PanelLayout, showing_the_tray_fills_the_strip_and_moves_nothing_else) {
    ASSERT_TRUE(laidOutAt(600, 760));
    panel->controller().mediaTray().setHidden(false);
    // Without this wait the tray could still be unmapped when its box is read.
    ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_mapped(panel->trayWidget()); }));
    EXPECT_TRUE(laidOutAt(600, 760));
    // 760 - 56 = 704 here, and 600 - 56 = 544 after the resize below.
    EXPECT_EQ(boxIn(panel->trayWidget(), panel->rootWidget()), (Box{0, 704, 600, 56}));
    resize(800, 600);
    EXPECT_TRUE(laidOutAt(800, 600));
    EXPECT_EQ(boxIn(panel->trayWidget(), panel->rootWidget()), (Box{0, 544, 800, 56}));
}

TEST(PanelWindow, closing_the_window_releases_the_controller_then_reports_it) {
    TemporaryDirectory directory;
    const auto bundle = directory.path() / "Test.bundle";
    writeBundle(bundle, "<p>closing</p>");
    ViewControllerRegistry registry;
    // The class has to be in the registry before makePrincipalController() can create the bundle's
    // controller from it.
    WorkflowExtensionViewController::registerClass(registry, runtime::productionServices(),
                                                   testSettings());
    auto created = runtime::makePrincipalController(registry, Bundle(bundle));
    ASSERT_TRUE(created) << created.error().message;
    // A weak pointer watches the controller without keeping it alive, so it expires when the last
    // owner lets go.
    std::weak_ptr<ViewController> controller = *created;
    bool releasedBeforeReport = false;
    int reports = 0;
    // `created` is moved from, so that it keeps no reference of its own; one left here would stop
    // the controller from expiring before the report.
    runtime::PanelWindow window(*std::move(created), [&] {
        ++reports;
        // Read inside the callback, because only there does it show that the release came before
        // the report and not merely before the end of the test.
        releasedBeforeReport = controller.expired();
    });
    EXPECT_NE(controller.lock()->view(), nullptr) << "the view was not loaded";
    EXPECT_STREQ(gtk_window_get_title(window.window()), "Quillora");
    // The product's icon, by the name its desktop entry gives it.
    EXPECT_STREQ(gtk_window_get_icon_name(window.window()),
                 "com.quillora.editor_plugins.WorkflowExtension");
    ASSERT_TRUE(
        runMainLoopUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window.window())); }));

    gtk_window_close(window.window());
    ASSERT_TRUE(runMainLoopUntil([&] { return reports > 0; }));
    // The wait stops at the first report; this fails if closing reported more than once by then.
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(releasedBeforeReport);
    EXPECT_FALSE(window.isOpen());
}

}  // namespace
}  // namespace quillora::e2e

// The keyboard in the real panel: Tab and Shift+Tab go from the page to the
// tray and back, as between any two widgets of a window.
#include <gtest/gtest.h>

#include "GtkTestSupport.h"
#include "PanelHarness.h"
#include "support/Bytes.h"
#include "support/Patience.h"

namespace quillora::e2e {
namespace {

// Presses real keys through xdotool and checks where the focus lands, on the GTK side by widget
// and on the page side by document.activeElement. SetUp first gets the tray focusable and the
// window active, because xdotool types into whichever window has the X focus. The tests then focus
// a known element, call keys and run the main loop until the expected focus shows. The command
// itself also runs while the loop spins, so the panel can handle the events meanwhile. A failed
// assertion in keys returns from keys alone, not from the calling test.
void keys(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {gtk::test::xdotool(), "key", "--delay", "60"});
    ASSERT_EQ(gtk::test::runWhileSpinning(arguments), 0);
}

class KeyboardFocus : public testing::Test {
  protected:
    void SetUp() override {
        // The three elements come in tab order, so "first" and "last" are the edges where focus
        // should leave the page and "middle" is a step inside it.
        panel = openPanelOnEmptyImportFolder(
            "<!doctype html><body><button id=first>First</button>"
            "<input id=middle><button id=last>Last</button></body>");
        ASSERT_TRUE(panel);
        // A file in the tray, imported as the page imports it.
        ASSERT_TRUE(
            panel->evaluate("window.webkit.messageHandlers.quillora.postMessage({type: "
                            "'import-media', ackId: 'k', name: 'clip.mp4', base64: '" +
                            test::base64Encode("clip bytes") + "'}), true"));
        ASSERT_TRUE(runMainLoopUntil([&] { return !panel->controller().mediaTray().isHidden(); }));
        // A visible tray is not enough: Tab passes over a widget that is not focusable.
        ASSERT_TRUE(
            runMainLoopUntil([&] { return gtk_widget_get_focusable(panel->trayWidget()); }));
        const auto xid = gtk::test::xidOf(panel->window());
        ASSERT_EQ(gtk::test::runWhileSpinning(
                      {gtk::test::xdotool(), "windowfocus", "--sync", std::to_string(xid)}),
                  0);
        // The X focus has moved by now, but GTK learns of it from an event that the main loop has
        // yet to handle.
        ASSERT_TRUE(runMainLoopUntil([&] { return gtk_window_is_active(panel->window()); }));
    }

    // Gives "?" when the evaluation failed or gave no string. That matches none of the ids waited
    // for, so a polling caller simply tries again.
    std::string activeElement() const {
        auto result = panel->evaluate("document.activeElement ? document.activeElement.id : ''");
        return result.value && result.value->is_string() ? result.value->get<std::string>() : "?";
    }
    bool trayHasFocus() const { return gtk_widget_has_focus(panel->trayWidget()); }
    bool webViewHasFocus() const { return gtk_widget_has_focus(panel->webViewWidget()); }

    std::unique_ptr<Panel> panel;
};

TEST_F(KeyboardFocus, tab_from_the_last_element_reaches_the_tray_and_shift_tab_returns) {
    gtk_widget_grab_focus(panel->webViewWidget());
    ASSERT_TRUE(panel->evaluate("document.getElementById('last').focus(), true"));
    // Both are needed: the widget's focus and the page's active element are separate states, and
    // either can be right while the other is not.
    ASSERT_TRUE(runMainLoopUntil([&] { return webViewHasFocus() && activeElement() == "last"; }));

    keys({"Tab"});
    EXPECT_TRUE(runMainLoopUntil([&] { return trayHasFocus(); }, ::quillora::test::kPatience))
        << "focus stayed in the page on " << activeElement();
    // And back to where it left the page.
    keys({"shift+Tab"});
    EXPECT_TRUE(runMainLoopUntil([&] { return webViewHasFocus() && activeElement() == "last"; },
                                 ::quillora::test::kPatience))
        << "page element " << activeElement();
}

TEST_F(KeyboardFocus, shift_tab_from_the_first_element_reaches_the_tray_and_tab_returns) {
    gtk_widget_grab_focus(panel->webViewWidget());
    ASSERT_TRUE(panel->evaluate("document.getElementById('first').focus(), true"));
    ASSERT_TRUE(runMainLoopUntil([&] { return webViewHasFocus() && activeElement() == "first"; }));

    keys({"shift+Tab"});
    EXPECT_TRUE(runMainLoopUntil([&] { return trayHasFocus(); }, ::quillora::test::kPatience))
        << "focus stayed in the page on " << activeElement();
    keys({"Tab"});
    EXPECT_TRUE(runMainLoopUntil([&] { return webViewHasFocus() && activeElement() == "first"; },
                                 ::quillora::test::kPatience))
        << "page element " << activeElement();
}

TEST_F(KeyboardFocus, tab_inside_the_page_stays_in_the_page_and_ctrl_tab_still_leaves_it) {
    gtk_widget_grab_focus(panel->webViewWidget());
    ASSERT_TRUE(panel->evaluate("document.getElementById('first').focus(), true"));
    ASSERT_TRUE(runMainLoopUntil([&] { return activeElement() == "first"; }));
    keys({"Tab"});
    EXPECT_TRUE(
        runMainLoopUntil([&] { return activeElement() == "middle"; }, ::quillora::test::kPatience));
    EXPECT_TRUE(webViewHasFocus());
    keys({"ctrl+Tab"});
    EXPECT_TRUE(runMainLoopUntil([&] { return trayHasFocus(); }, ::quillora::test::kPatience));
    // A page that keeps Tab to itself keeps the focus.
    gtk_widget_grab_focus(panel->webViewWidget());
    ASSERT_TRUE(
        panel->evaluate("addEventListener('keydown', (e) => { if (e.key === 'Tab') "
                        "e.preventDefault(); }), document.getElementById('last').focus(), "
                        "true"));
    ASSERT_TRUE(runMainLoopUntil([&] { return activeElement() == "last"; }));
    keys({"Tab"});
    // That something does not happen cannot be waited for, so the loop runs a fixed time in which
    // a wrong move of the focus would show.
    runMainLoopFor(500ms);
    EXPECT_EQ(activeElement(), "last");
    EXPECT_FALSE(trayHasFocus());
}

}  // namespace
}  // namespace quillora::e2e

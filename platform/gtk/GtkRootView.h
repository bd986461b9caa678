#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "GLibPtr.h"
#include "GtkWidgetHandle.h"
#include "quillora/platform/Views.h"

namespace quillora::gtk {

// The panel's root: the web view from the top edge down to the tray strip, and
// the tray as the full-width bottom strip of fixed height. The strip is kept
// while the tray is hidden, so the web view never reaches the bottom edge.
//
// The keyboard goes round the page and the tray as between any two widgets:
// Tab past the page's last element (or Shift+Tab before its first) reaches the
// tray, and Tab or Shift+Tab on the tray goes back to the page's first (or
// last) element.
class GtkRootView final : public RootView, public HasGtkWidget {
  public:
    GtkRootView(int width, int height);
    ~GtkRootView() override;
    GtkRootView(const GtkRootView&) = delete;
    GtkRootView& operator=(const GtkRootView&) = delete;

    // The allocated size once the host has laid the view out; the first size before.
    int width() const override;
    int height() const override;
    void addPanelSubviews(WebView& webView, MediaTrayWidget& tray, int trayHeight) override;
    // A bar between the web view and the tray strip, which the web view
    // makes room for.
    void showNotice(const std::string& text) override;
    // A label and a button, centred where the web view was; the web view is
    // hidden meanwhile.
    void showPageProblem(const std::string& text, const std::string& buttonTitle,
                         std::function<void()> onButton) override;
    void hidePageProblem() override;
    // The page problem's button while it is shown.
    GtkWidget* pageProblemButton() const;

    GtkWidget* gtkWidget() const override { return widget_.get(); }
    // The notice's text label, once there is a notice.
    GtkWidget* noticeLabel() const;

  private:
    static gboolean onKeyPressed(GtkEventControllerKey* controller, guint keyval, guint keycode,
                                 GdkModifierType state, GtkRootView* self);

    GObjectPtr<GtkWidget> widget_;
    GtkEventController* keys_ = nullptr;  // owned by widget_
    SignalConnection keyPressed_;
    // The time of the last Tab the page had first.
    std::optional<guint32> pageTabTime_;
    GtkWidget* noticeLabel_ = nullptr;  // owned by widget_
    GObjectPtr<GtkCssProvider> noticeStyle_;
    GtkWidget* problemLabel_ = nullptr;   // owned by widget_
    GtkWidget* problemButton_ = nullptr;  // owned by widget_
    SignalConnection problemClicked_;
    std::function<void()> pageProblemAction_;
};

}  // namespace quillora::gtk

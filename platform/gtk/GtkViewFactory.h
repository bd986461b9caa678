#pragma once

#include "quillora/platform/Views.h"

namespace quillora::gtk {

// The GTK views: the root view, the WebKitGTK web view and the tray widget.
class GtkViewFactory final : public ViewFactory {
  public:
    std::unique_ptr<RootView> makeRootView(int width, int height) override;
    std::unique_ptr<WebView> makeWebView(const WebViewConfiguration& configuration) override;
    std::unique_ptr<MediaTrayWidget> makeMediaTrayWidget() override;
};

}  // namespace quillora::gtk

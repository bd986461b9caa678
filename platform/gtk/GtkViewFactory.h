#pragma once

#include <filesystem>
#include <optional>

#include "quillora/platform/Views.h"

namespace quillora::gtk {

// The GTK views: the root view, the WebKitGTK web view and the tray widget.
class GtkViewFactory final : public ViewFactory {
  public:
    GtkViewFactory() = default;
    // Web views made from now on load the web process extension found in
    // `webExtensionsDirectory`, when there is one: it takes large texts the
    // page posts off the script message bridge.
    explicit GtkViewFactory(std::optional<std::filesystem::path> webExtensionsDirectory);

    std::unique_ptr<RootView> makeRootView(int width, int height) override;
    std::unique_ptr<WebView> makeWebView(const WebViewConfiguration& configuration) override;
    std::unique_ptr<MediaTrayWidget> makeMediaTrayWidget() override;
};

}  // namespace quillora::gtk

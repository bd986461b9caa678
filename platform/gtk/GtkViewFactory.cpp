#include "GtkViewFactory.h"

#include "GtkMediaTrayWidget.h"
#include "GtkRootView.h"
#include "WebKitPanelWebView.h"

namespace quillora::gtk {

std::unique_ptr<RootView> GtkViewFactory::makeRootView(int width, int height) {
    return std::make_unique<GtkRootView>(width, height);
}

std::unique_ptr<WebView> GtkViewFactory::makeWebView(const WebViewConfiguration& configuration) {
    return std::make_unique<WebKitPanelWebView>(configuration);
}

std::unique_ptr<MediaTrayWidget> GtkViewFactory::makeMediaTrayWidget() {
    return makeGtkMediaTrayWidget();
}

}  // namespace quillora::gtk

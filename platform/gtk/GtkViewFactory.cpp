#include "GtkViewFactory.h"

#include <webkit/webkit.h>

#include <string>

#include "GtkMediaTrayWidget.h"
#include "GtkRootView.h"
#include "PanelBridgeScripts.h"
#include "WebKitPanelWebView.h"

namespace quillora::gtk {

namespace {

// The web process extension, for every web process of the default context
// that starts from now on. Once per process: the first directory holds.
void loadWebProcessExtensions(const std::filesystem::path& directory) {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    // Web processes run in a sandbox that sees only what it is given.
    webkit_web_context_add_path_to_sandbox(context, directory.c_str(), TRUE);
    // The default context lives as long as the process.
    connect(
        context, "initialize-web-process-extensions",
        +[](WebKitWebContext* initialized, std::string* path) {
            webkit_web_context_set_web_process_extensions_directory(initialized, path->c_str());
            webkit_web_context_set_web_process_extensions_initialization_user_data(
                initialized, g_variant_new("(s)", kBridgeWorldName));
        },
        std::make_unique<std::string>(directory.string()))
        .release();
}

}  // namespace

GtkViewFactory::GtkViewFactory(std::optional<std::filesystem::path> webExtensionsDirectory) {
    std::error_code error;
    if (webExtensionsDirectory && std::filesystem::is_directory(*webExtensionsDirectory, error)) {
        loadWebProcessExtensions(*webExtensionsDirectory);
    } else if (webExtensionsDirectory) {
        // An install that lost the extension still works, more slowly and with
        // more memory for large media: a packager wants to hear of it.
        g_warning("No web process extension in %s: large texts take WebKit's message channel",
                  webExtensionsDirectory->c_str());
    }
}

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

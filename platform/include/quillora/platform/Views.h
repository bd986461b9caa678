#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillora/platform/WebView.h"

namespace quillora {

class MediaTrayWidget;

// The controller's root view: the panel's web view above a bottom strip of
// fixed height that holds the tray, whether the tray is shown or not.
class RootView {
  public:
    virtual ~RootView() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual void addPanelSubviews(WebView& webView, MediaTrayWidget& tray, int trayHeight) = 0;
    // A short message for the user in the panel's own frame, outside the page,
    // above the tray strip; it stays for the rest of the panel's life.
    virtual void showNotice(const std::string& text) = 0;
    // In place of the web view, until `hidePageProblem`: `text` and one button
    // titled `buttonTitle` that calls `onButton`.
    virtual void showPageProblem(const std::string& text, const std::string& buttonTitle,
                                 std::function<void()> onButton) = 0;
    virtual void hidePageProblem() = 0;
};

// What the tray says of its staged file besides the caption.
struct StagedFileTexts {
    // Shown in place of the caption while the file is not where it was staged.
    std::string missingCaption;
    // For assistive technology: the file's name, and what to do with it.
    std::string accessibleName;
    std::string accessibleDescription;
};

// Toolkit half of the media tray: the core keeps the staged file and caption.
// The widget watches the file: while it is missing, it says so and offers no
// drag.
class MediaTrayWidget {
  public:
    virtual ~MediaTrayWidget() = default;
    virtual void setCaption(const std::string& caption) = 0;
    virtual void setStagedFile(const std::filesystem::path& file) = 0;
    virtual void setStagedFileTexts(const StagedFileTexts& texts) = 0;
    virtual void setHidden(bool hidden) = 0;
    virtual bool isHidden() const = 0;
    // While an import is under way: `caption` and how much of it is done (0 to
    // 1; below 0 when its size is not known: activity only), and no drag, menu
    // or focus for the staged file. None: the staged file as before.
    virtual void setImportProgress(const std::optional<std::string>& caption, double fraction) = 0;
};

class ViewFactory {
  public:
    virtual ~ViewFactory() = default;
    virtual std::unique_ptr<RootView> makeRootView(int width, int height) = 0;
    virtual std::unique_ptr<WebView> makeWebView(const WebViewConfiguration& configuration) = 0;
    virtual std::unique_ptr<MediaTrayWidget> makeMediaTrayWidget() = 0;
};

}  // namespace quillora

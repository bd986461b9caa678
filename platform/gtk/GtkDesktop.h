#pragma once

#include "quillora/platform/Desktop.h"

namespace quillora::gtk {

// The desktop as GIO and GTK see it: the user's default handlers, XDG folders,
// the display's bell and GTK's file chooser (the portal's when sandboxed).
class GtkDesktop final : public Desktop {
  public:
    void openURL(const std::string& url) override;
    void beep() override;
    std::optional<std::filesystem::path> downloadDirectory() const override;
    std::optional<std::filesystem::path> homeDirectory() const override;
    std::filesystem::path temporaryDirectory() const override;
    // Files only, whatever `options` asks about directories; no filter, title or
    // start folder. Modal on the web view's window when it has one.
    void chooseFiles(const FileChooserOptions& options, WebView& webView,
                     FileChooserCompletion completion) override;
};

}  // namespace quillora::gtk

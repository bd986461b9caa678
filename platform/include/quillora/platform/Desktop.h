#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

class WebView;

struct FileChooserOptions {
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
};

// The chosen files' URIs in the chooser's order, or none when the user cancelled.
using FileChooserCompletion = std::function<void(std::optional<std::vector<std::string>>)>;

class Desktop {
  public:
    virtual ~Desktop() = default;
    // Hands the URL to the user's default application for it; failures are ignored.
    virtual void openURL(const std::string& url) = 0;
    virtual void beep() = 0;
    // The user's configured download folder, if any (XDG).
    virtual std::optional<std::filesystem::path> downloadDirectory() const = 0;
    virtual std::optional<std::filesystem::path> homeDirectory() const = 0;
    virtual std::filesystem::path temporaryDirectory() const = 0;
    // Shows the system file chooser, on the web view's window when it has one.
    // `completion` runs exactly once, on the main thread.
    virtual void chooseFiles(const FileChooserOptions& options, WebView& webView,
                             FileChooserCompletion completion) = 0;
};

}  // namespace quillora

#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quillora/platform/Views.h"

namespace quillora {

// The strip at the foot of the panel that offers the last imported file for
// dragging. The toolkit widget draws it and runs the drag (copy only, and only
// once a file is staged); this half keeps the file and the caption.
class MediaTrayView {
  public:
    explicit MediaTrayView(std::unique_ptr<MediaTrayWidget> widget);

    // Replaces the staged file and the caption. Leaves visibility and the file alone.
    void stage(const std::filesystem::path& fileURL);

    const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }
    const std::string& caption() const { return caption_; }
    void setHidden(bool hidden) { widget_->setHidden(hidden); }
    bool isHidden() const { return widget_->isHidden(); }
    MediaTrayWidget& widget() { return *widget_; }

    // While an import of `name` is under way: shown, with how much of it is
    // done (0 to 1), and the staged file not offered. `endImport` returns to
    // the staged file, and to hidden when the tray was hidden before.
    void showImportProgress(const std::string& name, double fraction);
    void endImport();
    // "Importing <name>… 42%".
    static std::string progressCaptionFor(const std::string& name, double fraction);

    // "↥ Drag <file name> into your timeline".
    static std::string captionFor(const std::filesystem::path& fileURL);
    // The rest of what the tray says of a staged file (missing file, assistive
    // technology).
    static StagedFileTexts textsFor(const std::filesystem::path& fileURL);

  private:
    std::unique_ptr<MediaTrayWidget> widget_;
    std::optional<std::filesystem::path> fileURL_;
    std::string caption_;
    std::optional<bool> hiddenBeforeProgress_;
};

}  // namespace quillora

/*
 * Keeps the staged file and its caption, and passes both, with the wording for import progress, to
 * the toolkit widget that draws the tray. Progress texts go to the widget without touching the
 * stored caption. The first progress call of an import remembers whether the tray was hidden, and
 * ending the import puts that back.
 */
#include "WorkflowExtension/MediaTrayView.h"

#include <algorithm>
#include <cstdio>

namespace quillora {

MediaTrayView::MediaTrayView(std::unique_ptr<MediaTrayWidget> widget) : widget_(std::move(widget)) {
    widget_->setCaption(caption_);
}

void MediaTrayView::stage(const std::filesystem::path& fileURL) {
    fileURL_ = fileURL;
    caption_ = captionFor(fileURL);
    widget_->setStagedFileTexts(textsFor(fileURL));
    widget_->setStagedFile(fileURL);
    widget_->setCaption(caption_);
}

StagedFileTexts MediaTrayView::textsFor(const std::filesystem::path& fileURL) {
    const std::string name = fileURL.filename().string();
    return {
        .missingCaption = name + " was moved or deleted: import it again to drag it",
        .accessibleName = name,
        .accessibleDescription =
            "Drag it into your timeline, or open its menu to open it, "
            "show it in its folder or copy it",
    };
}

std::string MediaTrayView::captionFor(const std::filesystem::path& fileURL) {
    return "\u21A5 Drag " + fileURL.filename().string() + " into your timeline";
}

std::string MediaTrayView::progressCaptionFor(const std::string& name, double fraction) {
    // Truncated, not rounded: 0.999 reads 99%, so 100% appears only at a fraction of 1 or more.
    const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
    return "Importing " + name + "\u2026 " + std::to_string(percent) + "%";
}

void MediaTrayView::showImportProgress(const std::string& name, double fraction) {
    // Recorded once per import: a later call would find the tray already shown by the first and
    // lose the real answer.
    if (!hiddenBeforeProgress_) hiddenBeforeProgress_ = widget_->isHidden();
    widget_->setImportProgress(progressCaptionFor(name, fraction), fraction);
    widget_->setHidden(false);
}

std::string MediaTrayView::progressCaptionFor(const std::string& name, std::uint64_t bytes) {
    char amount[32];
    // Decimal units: 1,500,000,000 bytes read "1.5 GB", while 999,999,999 read "999 MB" because
    // the division drops the remainder.
    if (bytes >= 1'000'000'000) {
        std::snprintf(amount, sizeof amount, "%.1f GB", static_cast<double>(bytes) / 1e9);
    } else {
        std::snprintf(amount, sizeof amount, "%llu MB",
                      static_cast<unsigned long long>(bytes / 1'000'000));
    }
    return "Importing " + name + "\u2026 " + amount;
}

void MediaTrayView::showImportProgress(const std::string& name, std::uint64_t done,
                                       std::optional<std::uint64_t> total) {
    // 50 of 200 bytes becomes 0.25; a total of zero counts as complete, which avoids dividing by
    // zero.
    if (total) {
        return showImportProgress(
            name, *total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(*total));
    }
    if (!hiddenBeforeProgress_) hiddenBeforeProgress_ = widget_->isHidden();
    // A negative fraction: the widget shows activity rather than a share.
    widget_->setImportProgress(progressCaptionFor(name, done), -1);
    widget_->setHidden(false);
}

void MediaTrayView::endImport() {
    // Without recorded progress there is nothing to undo, so a repeated call changes nothing.
    if (!hiddenBeforeProgress_) return;
    widget_->setImportProgress(std::nullopt, 0);
    widget_->setHidden(*hiddenBeforeProgress_);
    // Cleared so that the next import records the visibility afresh.
    hiddenBeforeProgress_.reset();
}

}  // namespace quillora

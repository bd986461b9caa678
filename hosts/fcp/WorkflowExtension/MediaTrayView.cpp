#include "WorkflowExtension/MediaTrayView.h"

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

}  // namespace quillora

#include "WorkflowExtension/MediaTrayView.h"

namespace quillora {

MediaTrayView::MediaTrayView(std::unique_ptr<MediaTrayWidget> widget) : widget_(std::move(widget)) {
    widget_->setCaption(caption_);
}

void MediaTrayView::stage(const std::filesystem::path& fileURL) {
    fileURL_ = fileURL;
    caption_ = captionFor(fileURL);
    widget_->setStagedFile(fileURL);
    widget_->setCaption(caption_);
}

std::string MediaTrayView::captionFor(const std::filesystem::path& fileURL) {
    return "\u21A5 Drag " + fileURL.filename().string() + " into your timeline";
}

}  // namespace quillora

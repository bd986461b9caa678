#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "GLibPtr.h"
#include "GtkWidgetHandle.h"
#include "quillora/platform/Views.h"

namespace quillora::gtk {

// What a drag of `file` offers: the file itself (G_TYPE_FILE) and its
// text/uri-list line, for receivers in other processes.
GObjectPtr<GdkContentProvider> makeFileDragContent(const std::filesystem::path& file);

// The tray strip: a dark bar with a one-line caption. A primary press with a file
// staged starts a copy-only drag of that file at once, with no movement threshold.
class GtkMediaTrayWidget final : public MediaTrayWidget, public HasGtkWidget {
  public:
    GtkMediaTrayWidget();
    ~GtkMediaTrayWidget() override;
    GtkMediaTrayWidget(const GtkMediaTrayWidget&) = delete;
    GtkMediaTrayWidget& operator=(const GtkMediaTrayWidget&) = delete;

    void setCaption(const std::string& caption) override;
    void setStagedFile(const std::filesystem::path& file) override;
    void setHidden(bool hidden) override;
    bool isHidden() const override;
    GtkWidget* gtkWidget() const override { return tray_.get(); }

    // The drag this tray started and the platform has not finished yet, if any.
    GdkDrag* currentDrag() const { return drag_.get(); }

  private:
    static void onPressed(GtkGestureClick* gesture, int pressCount, double x, double y,
                          gpointer self);
    static void onDragFinished(GdkDrag* drag, gpointer self);
    static void onDragCancelled(GdkDrag* drag, GdkDragCancelReason reason, gpointer self);

    void beginDrag(GtkGesture* gesture, double x, double y);
    void endDrag(bool dropped);

    GObjectPtr<GtkWidget> tray_;
    GtkWidget* caption_ = nullptr;  // owned by tray_
    GObjectPtr<GtkCssProvider> style_;
    std::optional<std::filesystem::path> stagedFile_;
    SignalConnection pressed_;
    GObjectPtr<GdkDrag> drag_;
    SignalConnection dragFinished_;
    SignalConnection dragCancelled_;
};

std::unique_ptr<MediaTrayWidget> makeGtkMediaTrayWidget();

}  // namespace quillora::gtk

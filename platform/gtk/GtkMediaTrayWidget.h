#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GLibPtr.h"
#include "GtkWidgetHandle.h"
#include "quillora/platform/Views.h"

namespace quillora::gtk {

// What a drag of `file` offers: the file itself (G_TYPE_FILE) and its
// text/uri-list line, for receivers in other processes.
GObjectPtr<GdkContentProvider> makeFileDragContent(const std::filesystem::path& file);

// What "Copy" puts on the clipboard: the file as a file (GdkFileList,
// text/uri-list, and the copied-files list that file managers paste from).
GObjectPtr<GdkContentProvider> makeFileClipboardContent(const std::filesystem::path& file);

// The tray strip: a dark bar with a one-line caption. A primary press with a file
// staged starts a copy-only drag of that file at once, with no movement threshold;
// the drag image starts under the pointer.
//
// Without a mouse: once a file is staged the tray takes keyboard focus, names
// the file to assistive technology, and opens its context menu ("Open", "Show
// in Folder", "Copy", "Copy Path") on a right click, the Menu key, Shift+F10,
// Enter or Space. While the staged file is gone from where it was, the tray
// says so and starts no drag.
class GtkMediaTrayWidget final : public MediaTrayWidget, public HasGtkWidget {
  public:
    GtkMediaTrayWidget();
    ~GtkMediaTrayWidget() override;
    GtkMediaTrayWidget(const GtkMediaTrayWidget&) = delete;
    GtkMediaTrayWidget& operator=(const GtkMediaTrayWidget&) = delete;

    void setCaption(const std::string& caption) override;
    void setStagedFile(const std::filesystem::path& file) override;
    void setStagedFileTexts(const StagedFileTexts& texts) override;
    void setHidden(bool hidden) override;
    bool isHidden() const override;
    void setImportProgress(const std::optional<std::string>& caption, double fraction) override;
    GtkWidget* gtkWidget() const override { return tray_.get(); }
    // The bar shown while an import is under way.
    GtkProgressBar* progressBar() const { return GTK_PROGRESS_BAR(progress_); }

    // The drag this tray started and the platform has not finished yet, if any.
    GdkDrag* currentDrag() const { return drag_.get(); }
    // The context menu, once it has been opened.
    GtkPopover* contextMenu() const { return menu_ ? GTK_POPOVER(menu_) : nullptr; }
    // Whether the staged file was missing when the tray last looked.
    bool fileMissing() const { return fileMissing_; }
    // The menu's commands ("open", "show-in-folder", "copy", "copy-path"), as
    // the menu finds them under "tray.".
    GActionGroup* commands() const { return G_ACTION_GROUP(actions_.get()); }
    // The "Open With" chooser that "Open" showed, while it is open.
    GtkWindow* openWithDialog() const { return openWith_ ? GTK_WINDOW(openWith_) : nullptr; }
    // Whether the tray shows its high-contrast form (GTK's high-contrast theme).
    bool highContrast() const { return highContrast_; }
    // Gives `strip` the tray's background, as the tray's place shows it while
    // the tray is hidden.
    void styleStrip(GtkWidget* strip) const;
    // One of the actions assistive technology lists ("Show Menu", "Open",
    // "Show in Folder", "Copy", "Copy Path").
    void runAccessibleAction(std::string_view name);

  private:
    static void onPressed(GtkGestureClick* gesture, int pressCount, double x, double y,
                          GtkMediaTrayWidget* self);
    static void onSecondaryPressed(GtkGestureClick* gesture, int pressCount, double x, double y,
                                   GtkMediaTrayWidget* self);
    static gboolean onMenuKey(GtkWidget* widget, GVariant* arguments, gpointer self);
    static void onDragFinished(GdkDrag* drag, GtkMediaTrayWidget* self);
    static void onDragCancelled(GdkDrag* drag, GdkDragCancelReason reason,
                                GtkMediaTrayWidget* self);
    static void onFileChanged(GFileMonitor* monitor, GFile* file, GFile* other,
                              GFileMonitorEvent event, GtkMediaTrayWidget* self);

    void beginDrag(GtkGesture* gesture);
    void endDrag(bool dropped);
    // Opens the context menu at a point of the tray, or over the whole strip.
    void popUpMenu(std::optional<graphene_point_t> at);
    // Looks whether the staged file is still there and shows what follows.
    void checkFile();
    void showState();
    void addAction(const char* name, void (*run)(GtkMediaTrayWidget&));
    void loadStyle();
    // "Open": the default application for what the file holds, when its name
    // and its first bytes agree; otherwise the desktop's "Open With" chooser.
    void openStagedFile();

    struct Command {
        GtkMediaTrayWidget* tray;
        void (*run)(GtkMediaTrayWidget&);
    };

    GObjectPtr<GtkWidget> tray_;
    GtkWidget* caption_ = nullptr;   // owned by tray_
    GtkWidget* progress_ = nullptr;  // owned by tray_
    std::optional<std::string> progressCaption_;
    GObjectPtr<GtkCssProvider> style_;
    bool highContrast_ = false;
    SignalConnection themeChanged_;
    std::optional<std::filesystem::path> stagedFile_;
    std::string captionText_;
    StagedFileTexts texts_;
    bool fileMissing_ = false;
    SignalConnection pressed_;
    SignalConnection secondaryPressed_;
    std::vector<GtkEventController*> controllers_;  // owned by tray_
    GObjectPtr<GSimpleActionGroup> actions_;
    std::vector<std::unique_ptr<Command>> commands_;
    std::vector<SignalConnection> activations_;
    GtkWidget* menu_ = nullptr;      // parented to tray_
    GtkWidget* openWith_ = nullptr;  // weak: the dialog owns itself
    SignalConnection openWithResponse_;
    GObjectPtr<GFileMonitor> monitor_;
    SignalConnection monitorChanged_;
    GObjectPtr<GdkDrag> drag_;
    SignalConnection dragFinished_;
    SignalConnection dragCancelled_;
};

std::unique_ptr<MediaTrayWidget> makeGtkMediaTrayWidget();

}  // namespace quillora::gtk

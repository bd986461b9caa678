/*
 * Carries out desktop requests through GIO and GTK: opening links, ringing the bell, finding the
 * user's folders and choosing files. Folder lookups answer at once, while a link or a chooser is
 * only started, and its outcome arrives later through the main loop. An open chooser is kept by a
 * heap object that deletes itself on the response and then hands the chosen URIs to the
 * completion.
 */
#include "GtkDesktop.h"

#include <gtk/gtk.h>

#include <utility>
#include <vector>

#include "GLibPtr.h"
#include "GtkWidgetHandle.h"
#include "quillora/platform/WebView.h"

namespace quillora::gtk {

namespace {

void onLaunchedDefault(GObject*, GAsyncResult* result, gpointer) {
    // A link the desktop cannot open is dropped without a word.
    g_autoptr(GError) error = nullptr;
    g_app_info_launch_default_for_uri_finish(result, &error);
}

// One open chooser: lives from show until its response, then answers once.
class PendingChooser {
  public:
    PendingChooser(GObjectPtr<GtkFileChooserNative> chooser, FileChooserCompletion completion)
        : chooser_(std::move(chooser)), completion_(std::move(completion)) {
        // The handler gets `this` and later deletes it, so the object must be made with new and
        // must stay at its address.
        response_ = connect(chooser_.get(), "response", onResponse, this);
    }

    void show() { gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser_.get())); }

  private:
    // The order matters: the URIs are read while the chooser lives, the completion is moved out,
    // and the chooser is gone before the completion runs, so that it may open another.
    static void onResponse(GtkNativeDialog*, int response, PendingChooser* pending) {
        std::unique_ptr<PendingChooser> self(pending);
        std::optional<std::vector<std::string>> uris;
        // Any other response leaves the optional empty, which the completion can tell from an
        // accepted but empty list.
        if (response == GTK_RESPONSE_ACCEPT) uris = self->chosenURIs();
        auto completion = std::move(self->completion_);
        self.reset();
        try {
            if (completion) completion(std::move(uris));
        } catch (...) {
            // Nothing may unwind into GTK's signal emission.
        }
    }

    std::vector<std::string> chosenURIs() const {
        std::vector<std::string> uris;
        g_autoptr(GListModel) files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(chooser_.get()));
        const guint count = files ? g_list_model_get_n_items(files) : 0;
        for (guint i = 0; i < count; ++i) {
            // Each item comes with a reference of its own, dropped at the end of the turn.
            g_autoptr(GFile) file = G_FILE(g_list_model_get_item(files, i));
            g_autofree gchar* uri = g_file_get_uri(file);
            uris.emplace_back(uri);
        }
        return uris;
    }

    GObjectPtr<GtkFileChooserNative> chooser_;
    FileChooserCompletion completion_;
    // Declared last, so destroyed first: the handler is disconnected while chooser_ still holds
    // the instance.
    SignalConnection response_;
};

}  // namespace

void GtkDesktop::openURL(const std::string& url) {
    GdkDisplay* display = gdk_display_get_default();
    g_autoptr(GdkAppLaunchContext) context =
        display ? gdk_display_get_app_launch_context(display) : nullptr;
    g_app_info_launch_default_for_uri_async(url.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr,
                                            &onLaunchedDefault, nullptr);
}

void GtkDesktop::beep() {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
}

std::optional<std::filesystem::path> GtkDesktop::downloadDirectory() const {
    const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // GLib gives null when no such folder is set. The string stays GLib's; the path copies it.
    if (!folder || !*folder) return std::nullopt;
    return std::filesystem::path(folder);
}

std::optional<std::filesystem::path> GtkDesktop::homeDirectory() const {
    const gchar* home = g_get_home_dir();
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home);
}

std::filesystem::path GtkDesktop::temporaryDirectory() const {
    // Needs no check: GLib falls back to a default and does not return null.
    return std::filesystem::path(g_get_tmp_dir());
}

void GtkDesktop::chooseFiles(const FileChooserOptions& options, WebView& webView,
                             FileChooserCompletion completion) {
    GtkWindow* parent = nullptr;
    if (GtkWidget* widget = gtkWidgetOf(webView)) {
        // Null while the widget is in no window; the chooser then has no parent and is not modal.
        GtkRoot* root = gtk_widget_get_root(widget);
        if (root && GTK_IS_WINDOW(root)) parent = GTK_WINDOW(root);
    }
    auto chooser = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser.get()),
                                         options.allowsMultipleSelection);
    // A sheet on its window: the window waits for the answer.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), parent != nullptr);

    // Owned by its own response handler from here on.
    auto* pending = new PendingChooser(std::move(chooser), std::move(completion));
    // `pending` must not be used after this, since its response handler deletes it.
    pending->show();
}

}  // namespace quillora::gtk

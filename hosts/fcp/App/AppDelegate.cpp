#include "AppDelegate.h"

#include <gio/gdesktopappinfo.h>

#include <filesystem>
#include <string>

#include "WindowPlacement.h"

namespace quillora::app {
namespace {

GtkWidget* makeNoteLabel() {
    const std::string note(installedNote);
    GtkWidget* label = gtk_label_new(note.c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_xalign(GTK_LABEL(label), 0.5F);
    // A wrapping label's natural width is its longest paragraph on one line
    // (418 px here). Asking for no more than its longest word keeps the content
    // area's request at 460, so the window's width never follows the text.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    // Margins of 40 on a 460-wide content area hold the text to at most 380.
    constexpr int sideMargin = (contentWidth - noteMaxWidth) / 2;
    gtk_widget_set_margin_start(label, sideMargin);
    gtk_widget_set_margin_end(label, sideMargin);
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(label, TRUE);
    return label;
}

GtkWindow* makeWindow(GtkApplication* application) {
    GtkWidget* window = gtk_application_window_new(application);
    const std::string title(windowTitle);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(window), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window), contentWidth, contentHeight);

    // Our own title bar, so the close and minimise buttons are there on every
    // desktop (a resizable-less window shows no maximise button).
    GtkWidget* titleBar = gtk_header_bar_new();
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(titleBar), ":minimize,close");
    gtk_window_set_titlebar(GTK_WINDOW(window), titleBar);

    // The content area is exactly 460 by 200: its request fixes the size of a
    // window that cannot be resized. The note stays centred in it; the button
    // lies over its foot.
    GtkWidget* content = gtk_overlay_new();
    gtk_widget_set_size_request(content, contentWidth, contentHeight);
    gtk_overlay_set_child(GTK_OVERLAY(content), makeNoteLabel());
    gtk_window_set_child(GTK_WINDOW(window), content);

    centreWhenFirstShown(GTK_WINDOW(window));
    return GTK_WINDOW(window);
}

}  // namespace

void AppDelegate::attach(GtkApplication* application) {
    activated_ = connect(
        application, "activate",
        +[](GApplication* app, AppDelegate* self) {
            self->applicationDidFinishLaunching(GTK_APPLICATION(app));
        },
        this);
    windowRemoved_ = connect(
        application, "window-removed",
        +[](GtkApplication* app, GtkWindow*, AppDelegate* self) {
            self->lastWindowMayHaveClosed(app);
        },
        this);
}

void AppDelegate::applicationDidFinishLaunching(GtkApplication* application) {
    if (!window_) {
        // The application's window list owns the window until it is destroyed;
        // this reference keeps the object for the rest of the launch.
        window_ = GObjectPtr<GtkWindow>::retain(makeWindow(application));
        GtkWidget* foot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        gtk_widget_set_halign(foot, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(foot, GTK_ALIGN_END);
        gtk_widget_set_margin_bottom(foot, 10);
        const std::string title(openPanelTitle);
        GtkWidget* open = gtk_button_new_with_label(title.c_str());
        gtk_widget_add_css_class(open, "suggested-action");
        openClicked_ = connect(
            open, "clicked", +[](GtkButton*, AppDelegate* self) { self->openPanel(); }, this);
        gtk_box_append(GTK_BOX(foot), open);
        openStatus_ = gtk_label_new(nullptr);
        gtk_label_set_wrap(GTK_LABEL(openStatus_), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(openStatus_), 50);
        gtk_widget_set_visible(openStatus_, FALSE);
        gtk_box_append(GTK_BOX(foot), openStatus_);
        gtk_overlay_add_overlay(GTK_OVERLAY(gtk_window_get_child(window_.get())), foot);
        gtk_window_set_default_widget(window_.get(), open);
    }
    gtk_window_present(window_.get());
}

void AppDelegate::openPanel() {
    GObjectPtr<GAppInfo> panel;
    if (GDesktopAppInfo* installed = g_desktop_app_info_new(panelDesktopId_.c_str()))
        panel = GObjectPtr<GAppInfo>::adopt(G_APP_INFO(installed));
    if (!panel) {
        // Not installed as a desktop application (a build tree): the panel
        // beside this program, if it is there.
        std::error_code error;
        const auto beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() /
                            "QuilloraWorkflowExtension";
        if (!error && g_file_test(beside.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
            g_autofree gchar* quoted = g_shell_quote(beside.c_str());
            panel = GObjectPtr<GAppInfo>::adopt(g_app_info_create_from_commandline(
                quoted, "Quillora", G_APP_INFO_CREATE_NONE, nullptr));
        }
    }
    GdkDisplay* display =
        window_ ? gtk_widget_get_display(GTK_WIDGET(window_.get())) : gdk_display_get_default();
    // The launch context carries the activation token, so the panel may come
    // to the front.
    g_autoptr(GdkAppLaunchContext) context =
        display ? gdk_display_get_app_launch_context(display) : nullptr;
    g_autoptr(GError) error = nullptr;
    std::string problem;
    if (!panel) {
        problem = "The Quillora panel is not installed on this computer.";
    } else if (!g_app_info_launch(panel.get(), nullptr, G_APP_LAUNCH_CONTEXT(context), &error)) {
        problem = std::string("Quillora could not be opened: ") + error->message;
    }
    if (!openStatus_) return;
    gtk_label_set_text(GTK_LABEL(openStatus_), problem.c_str());
    gtk_widget_set_visible(openStatus_, !problem.empty());
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(GtkApplication*) const {
    return true;
}

void AppDelegate::lastWindowMayHaveClosed(GtkApplication* application) {
    if (gtk_application_get_windows(application) == nullptr &&
        applicationShouldTerminateAfterLastWindowClosed(application)) {
        g_application_quit(G_APPLICATION(application));
    }
}

}  // namespace quillora::app

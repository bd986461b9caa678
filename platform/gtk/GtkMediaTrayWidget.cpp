#include "GtkMediaTrayWidget.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <utility>

#include "quillora/platform/Appearance.h"
#include "quillora/platform/OpenChoice.h"

// The strip's widget: a horizontal box that can itself take the keyboard
// focus (a GtkBox only passes focus on to its children), and a button to
// assistive technology: it acts on its file through its menu.
G_BEGIN_DECLS
#define QUILLORA_TYPE_MEDIA_TRAY (quillora_media_tray_get_type())
G_DECLARE_FINAL_TYPE(QuilloraMediaTray, quillora_media_tray, QUILLORA, MEDIA_TRAY, GtkWidget)
G_END_DECLS

struct _QuilloraMediaTray {
    GtkWidget parent_instance;
    // The C++ half, while it lives.
    quillora::gtk::GtkMediaTrayWidget* owner;
};

G_DEFINE_FINAL_TYPE(QuilloraMediaTray, quillora_media_tray, GTK_TYPE_WIDGET)

namespace {

// The tray's actions as assistive technology lists and names them: GTK names
// a widget's own actions by the names they are installed under, in words a
// person hears. "Show Menu" comes first, as a screen reader's default action.
// GTK lists them from a hash table; installed in this order, they are listed
// in the reverse one.
constexpr const char* kAccessibleActions[] = {"Copy Path", "Copy", "Show in Folder", "Open",
                                              "Show Menu"};

void runAccessibleAction(GtkWidget* widget, const char* name, GVariant*) {
    if (auto* owner = QUILLORA_MEDIA_TRAY(widget)->owner) owner->runAccessibleAction(name);
}

}  // namespace

static void quillora_media_tray_dispose(GObject* object) {
    // A direct GtkWidget subclass must unparent its children itself. Each round takes the new
    // first child, so the caption, the progress bar and a menu still attached all go; if dispose
    // runs again, it finds none.
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(object))) {
        gtk_widget_unparent(child);
    }
    G_OBJECT_CLASS(quillora_media_tray_parent_class)->dispose(object);
}

static void quillora_media_tray_class_init(QuilloraMediaTrayClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = quillora_media_tray_dispose;
    gtk_widget_class_set_layout_manager_type(GTK_WIDGET_CLASS(klass), GTK_TYPE_BOX_LAYOUT);
    gtk_widget_class_set_css_name(GTK_WIDGET_CLASS(klass), "box");
    gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), GTK_ACCESSIBLE_ROLE_BUTTON);
    for (const char* name : kAccessibleActions) {
        gtk_widget_class_install_action(GTK_WIDGET_CLASS(klass), name, nullptr,
                                        &runAccessibleAction);
    }
}

static void quillora_media_tray_init(QuilloraMediaTray* self) { self->owner = nullptr; }

namespace quillora::gtk {

namespace {

// White level 0.12, opaque: 12% of each channel. The strip is dark under any
// theme, so its caption is a dark surface's secondary label colour (white at
// 55%, about 5.9:1 on the strip) whatever the theme gives labels, in the
// system font at 11 px. The strip's place keeps its colour while the tray is
// hidden.
//
// The tray is a button of the keyboard's: its focus ring lies 3 px inside the
// strip's edge, so the strip's own colour is on both sides of it whatever the
// page above shows (light blue on the dark grey: about 8.7:1).
constexpr std::string_view kTrayStyle =
    ".quillora-media-tray, .quillora-media-tray-strip { background-color: rgb(12%, 12%, 12%); }\n"
    ".quillora-media-tray-caption { color: rgba(255, 255, 255, 0.55); opacity: 1;"
    " text-shadow: none; font-size: 11px; }\n"
    ".quillora-media-tray:focus-visible { outline: 2px solid #99c1f1; outline-offset: -5px; }\n";
// In high contrast: white on black, and a yellow ring (19.6:1 on black).
constexpr std::string_view kHighContrastTrayStyle =
    ".quillora-media-tray, .quillora-media-tray-strip { background-color: #000000;"
    " box-shadow: inset 0 1px #ffffff; }\n"
    ".quillora-media-tray-caption { color: #ffffff; opacity: 1; text-shadow: none;"
    " font-size: 11px; }\n"
    ".quillora-media-tray:focus-visible { outline: 3px solid #ffff00; outline-offset: -6px; }\n";
constexpr int kCaptionInset = 12;
constexpr int kDragIconSize = 48;

// GTK's high-contrast themes, chosen in its settings or forced by GTK_THEME.
bool highContrastIn(GtkSettings* settings) {
    if (const char* forced = g_getenv("GTK_THEME"); forced && *forced) {
        const std::string_view theme(forced);
        return isHighContrastTheme(theme.substr(0, theme.find(':')));
    }
    g_autofree gchar* name = nullptr;
    if (settings) g_object_get(settings, "gtk-theme-name", &name, nullptr);
    return name && isHighContrastTheme(name);
}

std::string uriOf(const std::filesystem::path& file) {
    g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
    g_autofree gchar* uri = g_file_get_uri(location);
    return uri;
}

// The caller owns the returned context and has to drop it.
GdkAppLaunchContext* launchContextFor(GtkWidget* widget) {
    return gdk_display_get_app_launch_context(gtk_widget_get_display(widget));
}

// Hands `uri` to the user's default application for it; a failure is dropped,
// as the desktop's own "Open" drops it.
void launchDefault(const std::string& uri, GdkAppLaunchContext* context) {
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            g_autoptr(GError) error = nullptr;
            g_app_info_launch_default_for_uri_finish(result, &error);
        },
        nullptr);
}

// The file manager shows the folder with the file selected; when none answers
// on the bus, the folder is opened instead.
void showInFileManager(const std::filesystem::path& file, GdkAppLaunchContext* context) {
    struct Fallback {
        std::string folderURI;
        GObjectPtr<GdkAppLaunchContext> context;
    };
    auto* fallback =
        new Fallback{uriOf(file.parent_path()), GObjectPtr<GdkAppLaunchContext>::retain(context)};
    auto bus =
        GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    auto openFolder = [](Fallback* pending) {
        std::unique_ptr<Fallback> owned(pending);
        launchDefault(owned->folderURI, owned->context.get());
    };
    if (!bus) return openFolder(fallback);
    const std::string uri = uriOf(file);
    const gchar* uris[] = {uri.c_str(), nullptr};
    g_dbus_connection_call(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* pending = static_cast<Fallback*>(data);
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                delete pending;
                return;
            }
            std::unique_ptr<Fallback> owned(pending);
            launchDefault(owned->folderURI, owned->context.get());
        },
        fallback);
}

// Hands `file` to `app`; a failure is dropped, as the desktop's own "Open" drops it.
void launchWith(GAppInfo* app, const std::filesystem::path& file, GdkAppLaunchContext* context) {
    g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
    GList files = {location, nullptr, nullptr};
    g_app_info_launch(app, &files, G_APP_LAUNCH_CONTEXT(context), nullptr);
}

// The type the first bytes of `file` show; what g_content_type_guess reads of
// them is enough.
std::string contentTypeOfBytes(const std::filesystem::path& file) {
    constexpr std::size_t kSniffLength = 16 * 1024;
    std::string head(kSniffLength, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    g_autofree gchar* type = g_content_type_guess(
        nullptr, reinterpret_cast<const guchar*>(head.data()), head.size(), nullptr);
    return type ? type : "application/octet-stream";
}

std::string contentTypeOfName(const std::filesystem::path& file) {
    g_autofree gchar* type = g_content_type_guess(file.filename().c_str(), nullptr, 0, nullptr);
    return type ? type : "application/octet-stream";
}

std::string describe(const std::string& type) {
    g_autofree gchar* description = g_content_type_get_description(type.c_str());
    return description ? description : type;
}

bool isRegularFile(const std::filesystem::path& file) {
    g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
    // Symbolic links are followed, so a link to a regular file counts. A missing file and a
    // directory both give false. The query is synchronous and runs on the calling thread.
    return g_file_query_file_type(location, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_REGULAR;
}

GObjectPtr<GdkPaintable> dragIconFor(GtkWidget* widget, const std::filesystem::path& file) {
    g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
    g_autoptr(GIcon) icon = nullptr;
    g_autoptr(GFileInfo) info = g_file_query_info(location, G_FILE_ATTRIBUTE_STANDARD_ICON,
                                                  G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    // `info` is null when the file cannot be queried; the guess from the name then takes over.
    if (info && g_file_info_get_icon(info)) {
        // The icon is borrowed from `info`, while `icon` drops a reference at the end, so one is
        // added here.
        icon = G_ICON(g_object_ref(g_file_info_get_icon(info)));
    } else {
        // The tray never checks that the file is still there: go by its name.
        g_autofree gchar* type = g_content_type_guess(file.c_str(), nullptr, 0, nullptr);
        icon = g_content_type_get_icon(type);
    }
    // The theme belongs to the display and is not released here.
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gtk_widget_get_display(widget));
    GtkIconPaintable* paintable = gtk_icon_theme_lookup_by_gicon(
        theme, icon, kDragIconSize, gtk_widget_get_scale_factor(widget),
        gtk_widget_get_direction(widget), static_cast<GtkIconLookupFlags>(0));
    if (!paintable) {
        paintable = gtk_icon_theme_lookup_icon(
            theme, "text-x-generic", nullptr, kDragIconSize, gtk_widget_get_scale_factor(widget),
            gtk_widget_get_direction(widget), static_cast<GtkIconLookupFlags>(0));
    }
    // Null gives an empty owner, and beginDrag() then leaves the drag's icon as it is.
    return GObjectPtr<GdkPaintable>::adopt(paintable ? GDK_PAINTABLE(paintable) : nullptr);
}

}  // namespace

GObjectPtr<GdkContentProvider> makeFileDragContent(const std::filesystem::path& file) {
    g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
    g_autofree gchar* uri = g_file_get_uri(location);
    const std::string uriList = std::string(uri) + "\r\n";
    g_autoptr(GBytes) bytes = g_bytes_new(uriList.data(), uriList.size());
    // The same file in two forms: a GFile for receivers that work with GObject types, and a URI
    // list for other programs. The union takes over the reference to each part, so the parts are
    // not released here.
    GdkContentProvider* parts[] = {
        gdk_content_provider_new_typed(G_TYPE_FILE, location),
        gdk_content_provider_new_for_bytes("text/uri-list", bytes),
    };
    return GObjectPtr<GdkContentProvider>::adopt(
        gdk_content_provider_new_union(parts, G_N_ELEMENTS(parts)));
}

GObjectPtr<GdkContentProvider> makeFileClipboardContent(const std::filesystem::path& file) {
    g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
    const std::string uri = uriOf(file);
    // One node on the stack is enough, as the file list makes nodes of its own and adds a
    // reference to the file.
    GSList files = {location, nullptr};
    GdkFileList* list = gdk_file_list_new_from_list(&files);
    const std::string uriList = uri + "\r\n";
    // File managers read the first line as the verb and the following ones as URIs; "copy" makes a
    // paste duplicate the file rather than move it.
    const std::string copied = "copy\n" + uri;
    g_autoptr(GBytes) uriBytes = g_bytes_new(uriList.data(), uriList.size());
    g_autoptr(GBytes) copiedBytes = g_bytes_new(copied.data(), copied.size());
    GdkContentProvider* parts[] = {
        gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, list),
        gdk_content_provider_new_typed(G_TYPE_FILE, location),
        gdk_content_provider_new_for_bytes("text/uri-list", uriBytes),
        gdk_content_provider_new_for_bytes("x-special/gnome-copied-files", copiedBytes),
    };
    // The typed provider holds its own copy of the boxed list, so ours is freed here. The parts
    // themselves pass to the union.
    g_boxed_free(GDK_TYPE_FILE_LIST, list);
    return GObjectPtr<GdkContentProvider>::adopt(
        gdk_content_provider_new_union(parts, G_N_ELEMENTS(parts)));
}

GtkMediaTrayWidget::GtkMediaTrayWidget()
    // Sunk: our reference is the strong one; whoever parents the tray adds its own.
    : tray_(GObjectPtr<GtkWidget>::adopt(
          GTK_WIDGET(g_object_ref_sink(g_object_new(QUILLORA_TYPE_MEDIA_TRAY, nullptr))))),
      caption_(gtk_label_new("")),
      style_(GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new())),
      actions_(GObjectPtr<GSimpleActionGroup>::adopt(g_simple_action_group_new())) {
    QUILLORA_MEDIA_TRAY(tray_.get())->owner = this;
    // The high-contrast form follows GTK's theme while the panel runs.
    if (GdkDisplay* display = gdk_display_get_default()) {
        GtkSettings* settings = gtk_settings_get_for_display(display);
        themeChanged_ = connect(
            settings, "notify::gtk-theme-name",
            +[](GtkSettings*, GParamSpec*, GtkMediaTrayWidget* self) { self->loadStyle(); }, this);
    }
    loadStyle();
    gtk_widget_add_css_class(tray_.get(), "quillora-media-tray");
    gtk_style_context_add_provider(gtk_widget_get_style_context(tray_.get()),
                                   GTK_STYLE_PROVIDER(style_.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    GtkLabel* label = GTK_LABEL(caption_);
    gtk_label_set_single_line_mode(label, TRUE);
    gtk_label_set_wrap(label, FALSE);
    gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_xalign(label, 0.0f);
    gtk_widget_add_css_class(caption_, "quillora-media-tray-caption");
    gtk_style_context_add_provider(gtk_widget_get_style_context(caption_),
                                   GTK_STYLE_PROVIDER(style_.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // As wide as its text, starting 12 px in and never nearer than 12 px to the
    // trailing edge; ellipsizing lets it shrink below its text's width.
    gtk_widget_set_halign(caption_, GTK_ALIGN_START);
    gtk_widget_set_valign(caption_, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(caption_, TRUE);
    gtk_widget_set_margin_start(caption_, kCaptionInset);
    gtk_widget_set_margin_end(caption_, kCaptionInset);
    // Presses land on the tray itself, never on the caption.
    gtk_widget_set_can_target(caption_, FALSE);
    gtk_widget_set_parent(caption_, tray_.get());
    progress_ = gtk_progress_bar_new();
    gtk_widget_set_valign(progress_, GTK_ALIGN_CENTER);
    gtk_widget_set_size_request(progress_, 120, -1);
    gtk_widget_set_margin_end(progress_, kCaptionInset);
    gtk_widget_set_can_target(progress_, FALSE);
    gtk_widget_set_visible(progress_, FALSE);
    gtk_widget_set_parent(progress_, tray_.get());

    GtkGesture* press = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), GDK_BUTTON_PRIMARY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
    pressed_ = connect(press, "pressed", onPressed, this);
    gtk_widget_add_controller(tray_.get(), GTK_EVENT_CONTROLLER(press));

    // The context menu: a right click, or the keys that open a focused
    // widget's menu, and Enter or Space as on any button with a menu.
    GtkGesture* secondary = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(secondary), GDK_BUTTON_SECONDARY);
    secondaryPressed_ = connect(secondary, "pressed", onSecondaryPressed, this);
    controllers_.push_back(GTK_EVENT_CONTROLLER(secondary));
    GtkEventController* keys = gtk_shortcut_controller_new();
    for (const char* trigger : {"Menu", "<Shift>F10", "Return", "KP_Enter", "space"}) {
        gtk_shortcut_controller_add_shortcut(
            GTK_SHORTCUT_CONTROLLER(keys),
            gtk_shortcut_new(
                gtk_shortcut_trigger_parse_string(trigger),
                gtk_callback_action_new(&GtkMediaTrayWidget::onMenuKey, this, nullptr)));
    }
    controllers_.push_back(keys);
    for (GtkEventController* controller : controllers_) {
        gtk_widget_add_controller(tray_.get(), controller);
    }

    addAction("open", [](GtkMediaTrayWidget& self) { self.openStagedFile(); });
    addAction("show-in-folder", [](GtkMediaTrayWidget& self) {
        g_autoptr(GdkAppLaunchContext) context = launchContextFor(self.tray_.get());
        showInFileManager(*self.stagedFile_, context);
    });
    addAction("copy", [](GtkMediaTrayWidget& self) {
        auto content = makeFileClipboardContent(*self.stagedFile_);
        gdk_clipboard_set_content(gtk_widget_get_clipboard(self.tray_.get()), content.get());
    });
    addAction("copy-path", [](GtkMediaTrayWidget& self) {
        gdk_clipboard_set_text(gtk_widget_get_clipboard(self.tray_.get()),
                               self.stagedFile_->c_str());
    });
    showState();
}

void GtkMediaTrayWidget::openStagedFile() {
    const std::filesystem::path file = *stagedFile_;
    const std::string byName = contentTypeOfName(file);
    const std::string byContent = contentTypeOfBytes(file);
    const OpenChoice choice =
        chooseHowToOpen(byName, byContent, [](std::string_view a, std::string_view b) {
            return g_content_type_is_a(std::string(a).c_str(), std::string(b).c_str()) != FALSE;
        });
    g_autoptr(GdkAppLaunchContext) context = launchContextFor(tray_.get());
    g_autoptr(GAppInfo) app =
        choice.ask ? nullptr : g_app_info_get_default_for_type(choice.contentType.c_str(), FALSE);
    if (app) return launchWith(app, file, context);

    // The desktop's "Open With": the user picks, among the applications for
    // what the file really holds.
    if (openWith_) gtk_window_destroy(GTK_WINDOW(openWith_));
    GtkRoot* root = gtk_widget_get_root(tray_.get());
    GtkWidget* dialog = gtk_app_chooser_dialog_new_for_content_type(
        root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        choice.contentType.c_str());
    const std::string heading =
        choice.ask ? "\u201C" + file.filename().string() + "\u201D is named as " +
                         describe(byName) + " but holds " + describe(byContent) + ". Open it with:"
                   : "Open \u201C" + file.filename().string() + "\u201D with:";
    gtk_app_chooser_dialog_set_heading(GTK_APP_CHOOSER_DIALOG(dialog), heading.c_str());
    openWithResponse_ = connect(
        dialog, "response",
        +[](GtkDialog* chooser, int response, std::filesystem::path* chosenFile) {
            if (response == GTK_RESPONSE_OK) {
                g_autoptr(GAppInfo) chosen = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(chooser));
                g_autoptr(GdkAppLaunchContext) launch = launchContextFor(GTK_WIDGET(chooser));
                if (chosen) launchWith(chosen, *chosenFile, launch);
            }
            gtk_window_destroy(GTK_WINDOW(chooser));
        },
        std::make_unique<std::filesystem::path>(file));
    openWith_ = dialog;
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&openWith_));
    gtk_window_present(GTK_WINDOW(dialog));
}

void GtkMediaTrayWidget::loadStyle() {
    GdkDisplay* display = gdk_display_get_default();
    highContrast_ = highContrastIn(display ? gtk_settings_get_for_display(display) : nullptr);
    const std::string_view css = highContrast_ ? kHighContrastTrayStyle : kTrayStyle;
    gtk_css_provider_load_from_data(style_.get(), css.data(), static_cast<gssize>(css.size()));
}

void GtkMediaTrayWidget::styleStrip(GtkWidget* strip) const {
    gtk_widget_add_css_class(strip, "quillora-media-tray-strip");
    gtk_style_context_add_provider(gtk_widget_get_style_context(strip),
                                   GTK_STYLE_PROVIDER(style_.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void GtkMediaTrayWidget::runAccessibleAction(std::string_view name) {
    if (name == "Show Menu") return popUpMenu(std::nullopt);
    static constexpr std::pair<std::string_view, const char*> spokenCommands[] = {
        {"Open", "open"},
        {"Show in Folder", "show-in-folder"},
        {"Copy", "copy"},
        {"Copy Path", "copy-path"}};
    for (const auto& [spoken, command] : spokenCommands) {
        if (name == spoken && g_action_group_get_action_enabled(commands(), command)) {
            g_action_group_activate_action(commands(), command, nullptr);
        }
    }
}

GtkMediaTrayWidget::~GtkMediaTrayWidget() {
    QUILLORA_MEDIA_TRAY(tray_.get())->owner = nullptr;
    if (openWith_) {
        g_object_remove_weak_pointer(G_OBJECT(openWith_), reinterpret_cast<gpointer*>(&openWith_));
        gtk_window_destroy(GTK_WINDOW(openWith_));
    }
    themeChanged_.disconnect();
    pressed_.disconnect();
    secondaryPressed_.disconnect();
    monitorChanged_.disconnect();
    if (monitor_) g_file_monitor_cancel(monitor_.get());
    activations_.clear();
    // The strip may outlive this object in its parent: nothing of it may call
    // back into us.
    for (GtkEventController* controller : controllers_) {
        gtk_widget_remove_controller(tray_.get(), controller);
    }
    if (menu_) {
        gtk_widget_insert_action_group(menu_, "tray", nullptr);
        gtk_widget_unparent(menu_);
    }
    if (drag_) endDrag(false);
}

void GtkMediaTrayWidget::addAction(const char* name, void (*run)(GtkMediaTrayWidget&)) {
    auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(name, nullptr));
    commands_.push_back(std::make_unique<Command>(Command{this, run}));
    activations_.push_back(connect(
        action.get(), "activate",
        +[](GSimpleAction* fired, GVariant*, Command* command) {
            // Looked at again: the file may have gone since the menu opened.
            command->tray->checkFile();
            if (g_action_get_enabled(G_ACTION(fired))) command->run(*command->tray);
        },
        commands_.back().get()));
    g_action_map_add_action(G_ACTION_MAP(actions_.get()), G_ACTION(action.get()));
}

// The text is stored even when it cannot be seen yet: an import caption or the missing-file
// caption takes precedence, and showState() brings this one back afterwards.
void GtkMediaTrayWidget::setCaption(const std::string& caption) {
    captionText_ = caption;
    showState();
}

void GtkMediaTrayWidget::setStagedFile(const std::filesystem::path& file) {
    stagedFile_ = file;
    monitorChanged_.disconnect();
    if (monitor_) g_file_monitor_cancel(monitor_.get());
    // Told when the file goes away or comes back, also by a rename.
    g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
    monitor_ = GObjectPtr<GFileMonitor>::adopt(
        g_file_monitor_file(location, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr));
    if (monitor_) {
        monitorChanged_ = connect(monitor_.get(), "changed", onFileChanged, this);
    }
    checkFile();
}

void GtkMediaTrayWidget::setStagedFileTexts(const StagedFileTexts& texts) {
    texts_ = texts;
    showState();
}

void GtkMediaTrayWidget::onFileChanged(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent,
                                       GtkMediaTrayWidget* self) {
    self->checkFile();
}

void GtkMediaTrayWidget::checkFile() {
    // With nothing staged the flag is false, so the ordinary caption is shown rather than the
    // missing-file one.
    fileMissing_ = stagedFile_ && !isRegularFile(*stagedFile_);
    showState();
}

void GtkMediaTrayWidget::setImportProgress(const std::optional<std::string>& caption,
                                           double fraction) {
    progressCaption_ = caption;
    if (caption && fraction >= 0)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), fraction);
    if (caption && fraction < 0) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progress_));
    if (progressCaption_ && drag_) endDrag(false);
    if (progressCaption_ && menu_) gtk_popover_popdown(GTK_POPOVER(menu_));
    showState();
}

void GtkMediaTrayWidget::showState() {
    gtk_widget_set_visible(progress_, progressCaption_.has_value());
    // The earlier file is not offered while the next one is on its way.
    const bool offered = stagedFile_.has_value() && !progressCaption_;
    if (progressCaption_) {
        gtk_label_set_text(GTK_LABEL(caption_), progressCaption_->c_str());
        gtk_accessible_update_property(GTK_ACCESSIBLE(tray_.get()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       progressCaption_->c_str(), -1);
    } else {
        const std::string& shown = fileMissing_ ? texts_.missingCaption : captionText_;
        gtk_label_set_text(GTK_LABEL(caption_), shown.c_str());
    }
    gtk_widget_set_focusable(tray_.get(), offered);
    if (offered) {
        const std::string& description =
            fileMissing_ ? texts_.missingCaption : texts_.accessibleDescription;
        gtk_accessible_update_property(GTK_ACCESSIBLE(tray_.get()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       texts_.accessibleName.c_str(),
                                       GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, description.c_str(),
                                       GTK_ACCESSIBLE_PROPERTY_HAS_POPUP, TRUE, -1);
    }
    // A file that is gone can be neither opened, shown nor copied; its path can.
    static constexpr std::pair<const char*, const char*> spokenCommands[] = {
        {"open", "Open"},
        {"show-in-folder", "Show in Folder"},
        {"copy", "Copy"},
        {"copy-path", "Copy Path"}};
    for (const auto& [name, spoken] : spokenCommands) {
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(actions_.get()), name);
        if (!action) continue;
        const bool needsFile = std::string_view(name) != "copy-path";
        const bool enabled = offered && !(needsFile && fileMissing_);
        g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled);
        gtk_widget_action_set_enabled(tray_.get(), spoken, enabled);
    }
    gtk_widget_action_set_enabled(tray_.get(), "Show Menu", offered);
}

void GtkMediaTrayWidget::setHidden(bool hidden) { gtk_widget_set_visible(tray_.get(), !hidden); }

// Reports the tray's own flag; a tray inside a hidden parent still counts as shown.
bool GtkMediaTrayWidget::isHidden() const { return !gtk_widget_get_visible(tray_.get()); }

void GtkMediaTrayWidget::onPressed(GtkGestureClick* gesture, int, double, double,
                                   GtkMediaTrayWidget* tray) {
    // The press is the tray's whether or not a drag starts: it goes nowhere else.
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
    // Looked at now, not only when the file monitor last spoke.
    tray->checkFile();
    if (tray->stagedFile_ && !tray->fileMissing_ && !tray->drag_ && !tray->progressCaption_) {
        tray->beginDrag(GTK_GESTURE(gesture));
    }
}

void GtkMediaTrayWidget::onSecondaryPressed(GtkGestureClick* gesture, int, double x, double y,
                                            GtkMediaTrayWidget* self) {
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
    self->popUpMenu(graphene_point_t{static_cast<float>(x), static_cast<float>(y)});
}

gboolean GtkMediaTrayWidget::onMenuKey(GtkWidget*, GVariant*, gpointer self) {
    // No point is given, so the menu is placed against the whole strip.
    static_cast<GtkMediaTrayWidget*>(self)->popUpMenu(std::nullopt);
    // TRUE marks the key as handled, so it goes no further.
    return TRUE;
}

void GtkMediaTrayWidget::popUpMenu(std::optional<graphene_point_t> at) {
    if (!stagedFile_ || progressCaption_) return;
    checkFile();
    if (!menu_) {
        // The system's own words for these commands.
        g_autoptr(GMenu) model = g_menu_new();
        g_menu_append(model, "Open", "tray.open");
        g_menu_append(model, "Show in Folder", "tray.show-in-folder");
        g_autoptr(GMenu) copying = g_menu_new();
        g_menu_append(copying, "Copy", "tray.copy");
        g_menu_append(copying, "Copy Path", "tray.copy-path");
        g_menu_append_section(model, nullptr, G_MENU_MODEL(copying));
        menu_ = gtk_popover_menu_new_from_model(G_MENU_MODEL(model));
        gtk_popover_set_has_arrow(GTK_POPOVER(menu_), FALSE);
        gtk_popover_set_position(GTK_POPOVER(menu_), GTK_POS_TOP);
        // The menu's items find the commands here; on the tray itself GTK
        // would list them to assistive technology by their raw names.
        gtk_widget_insert_action_group(menu_, "tray", G_ACTION_GROUP(actions_.get()));
        gtk_widget_set_parent(menu_, tray_.get());
    }
    GdkRectangle target{0, 0, gtk_widget_get_width(tray_.get()),
                        gtk_widget_get_height(tray_.get())};
    if (at) target = {static_cast<int>(at->x), static_cast<int>(at->y), 1, 1};
    gtk_popover_set_pointing_to(GTK_POPOVER(menu_), &target);
    gtk_popover_popup(GTK_POPOVER(menu_));
}

void GtkMediaTrayWidget::beginDrag(GtkGesture* gesture) {
    GtkNative* native = gtk_widget_get_native(tray_.get());
    GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
    GdkDevice* device = gtk_gesture_get_device(gesture);
    if (!surface || !device) return;

    auto content = makeFileDragContent(*stagedFile_);
    // Started on the press itself, at the pointer's current position.
    auto drag = GObjectPtr<GdkDrag>::adopt(
        gdk_drag_begin(surface, device, content.get(), GDK_ACTION_COPY, 0, 0));
    if (!drag) return;

    // The 48 px icon starts centred under the pointer, where the press was,
    // and follows it from there.
    if (auto icon = dragIconFor(tray_.get(), *stagedFile_)) {
        gtk_drag_icon_set_from_paintable(drag.get(), icon.get(), kDragIconSize / 2,
                                         kDragIconSize / 2);
    }

    dragFinished_ = connect(drag.get(), "dnd-finished", onDragFinished, this);
    dragCancelled_ = connect(drag.get(), "cancel", onDragCancelled, this);
    drag_ = std::move(drag);
    // The platform owns the pointer now; the gesture must not wait for a release.
    gtk_event_controller_reset(GTK_EVENT_CONTROLLER(gesture));
}

void GtkMediaTrayWidget::onDragFinished(GdkDrag*, GtkMediaTrayWidget* self) { self->endDrag(true); }

void GtkMediaTrayWidget::onDragCancelled(GdkDrag*, GdkDragCancelReason, GtkMediaTrayWidget* self) {
    self->endDrag(false);
}

// drag_ must be filled; the callers outside the drag's own signals test it first. Both signals are
// cut before anything else, so one drag cannot end twice.
void GtkMediaTrayWidget::endDrag(bool dropped) {
    dragFinished_.disconnect();
    dragCancelled_.disconnect();
    // Empties the member at once, while the local owner keeps the drag alive through the final
    // call and drops it on return.
    auto drag = std::move(drag_);
    // The source's last word on a drag before letting it go.
    gdk_drag_drop_done(drag.get(), dropped);
}

std::unique_ptr<MediaTrayWidget> makeGtkMediaTrayWidget() {
    return std::make_unique<GtkMediaTrayWidget>();
}

}  // namespace quillora::gtk

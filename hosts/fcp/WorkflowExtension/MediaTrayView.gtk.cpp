#include "WorkflowExtension/MediaTrayView.gtk.h"

#include <string_view>

namespace quillora::gtk {

namespace {

// White level 0.12, opaque: 12% of each channel. The strip is dark under any
// theme, so its caption is a dark surface's secondary label colour (white at
// 55%, about 5.9:1 on the strip) whatever the theme gives labels, in the
// system font at 11 px.
constexpr std::string_view kTrayStyle =
    ".quillora-media-tray { background-color: rgb(12%, 12%, 12%); }\n"
    ".quillora-media-tray-caption { color: rgba(255, 255, 255, 0.55); opacity: 1;"
    " text-shadow: none; font-size: 11px; }\n";
constexpr int kCaptionInset = 12;
constexpr int kDragIconSize = 48;

GObjectPtr<GdkPaintable> dragIconFor(GtkWidget* widget, const std::filesystem::path& file) {
    g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
    g_autoptr(GIcon) icon = nullptr;
    g_autoptr(GFileInfo) info = g_file_query_info(location, G_FILE_ATTRIBUTE_STANDARD_ICON,
                                                  G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    if (info && g_file_info_get_icon(info)) {
        icon = G_ICON(g_object_ref(g_file_info_get_icon(info)));
    } else {
        // The tray never checks that the file is still there: go by its name.
        g_autofree gchar* type = g_content_type_guess(file.c_str(), nullptr, 0, nullptr);
        icon = g_content_type_get_icon(type);
    }
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gtk_widget_get_display(widget));
    GtkIconPaintable* paintable = gtk_icon_theme_lookup_by_gicon(
        theme, icon, kDragIconSize, gtk_widget_get_scale_factor(widget),
        gtk_widget_get_direction(widget), static_cast<GtkIconLookupFlags>(0));
    if (!paintable) {
        paintable = gtk_icon_theme_lookup_icon(
            theme, "text-x-generic", nullptr, kDragIconSize, gtk_widget_get_scale_factor(widget),
            gtk_widget_get_direction(widget), static_cast<GtkIconLookupFlags>(0));
    }
    return GObjectPtr<GdkPaintable>::adopt(paintable ? GDK_PAINTABLE(paintable) : nullptr);
}

}  // namespace

GObjectPtr<GdkContentProvider> makeFileDragContent(const std::filesystem::path& file) {
    g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
    g_autofree gchar* uri = g_file_get_uri(location);
    const std::string uriList = std::string(uri) + "\r\n";
    g_autoptr(GBytes) bytes = g_bytes_new(uriList.data(), uriList.size());
    GdkContentProvider* parts[] = {
        gdk_content_provider_new_typed(G_TYPE_FILE, location),
        gdk_content_provider_new_for_bytes("text/uri-list", bytes),
    };
    return GObjectPtr<GdkContentProvider>::adopt(
        gdk_content_provider_new_union(parts, G_N_ELEMENTS(parts)));
}

GtkMediaTrayWidget::GtkMediaTrayWidget()
    // Sunk: our reference is the strong one; whoever parents the tray adds its own.
    : tray_(GObjectPtr<GtkWidget>::adopt(
          GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0))))),
      caption_(gtk_label_new("")),
      style_(GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new())) {
    gtk_css_provider_load_from_data(style_.get(), kTrayStyle.data(),
                                    static_cast<gssize>(kTrayStyle.size()));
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
    gtk_box_append(GTK_BOX(tray_.get()), caption_);

    GtkGesture* press = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), GDK_BUTTON_PRIMARY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
    pressed_ = SignalConnection(
        press,
        g_signal_connect(press, "pressed", G_CALLBACK(&GtkMediaTrayWidget::onPressed), this));
    gtk_widget_add_controller(tray_.get(), GTK_EVENT_CONTROLLER(press));
}

GtkMediaTrayWidget::~GtkMediaTrayWidget() {
    pressed_.disconnect();
    if (drag_) endDrag(false);
}

void GtkMediaTrayWidget::setCaption(const std::string& caption) {
    gtk_label_set_text(GTK_LABEL(caption_), caption.c_str());
}

void GtkMediaTrayWidget::setStagedFile(const std::filesystem::path& file) { stagedFile_ = file; }

void GtkMediaTrayWidget::setHidden(bool hidden) { gtk_widget_set_visible(tray_.get(), !hidden); }

bool GtkMediaTrayWidget::isHidden() const { return !gtk_widget_get_visible(tray_.get()); }

void GtkMediaTrayWidget::onPressed(GtkGestureClick* gesture, int, double x, double y,
                                   gpointer self) {
    // The press is the tray's whether or not a drag starts: it goes nowhere else.
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
    auto* tray = static_cast<GtkMediaTrayWidget*>(self);
    if (tray->stagedFile_ && !tray->drag_) tray->beginDrag(GTK_GESTURE(gesture), x, y);
}

void GtkMediaTrayWidget::beginDrag(GtkGesture* gesture, double x, double y) {
    GtkNative* native = gtk_widget_get_native(tray_.get());
    GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
    GdkDevice* device = gtk_gesture_get_device(gesture);
    if (!surface || !device) return;

    auto content = makeFileDragContent(*stagedFile_);
    // Started on the press itself, at the pointer's current position.
    auto drag = GObjectPtr<GdkDrag>::adopt(
        gdk_drag_begin(surface, device, content.get(), GDK_ACTION_COPY, 0, 0));
    if (!drag) return;

    // The icon starts as the 48 px square at the tray's lower-left corner and
    // keeps its offset from the pointer.
    if (auto icon = dragIconFor(tray_.get(), *stagedFile_)) {
        const int height = gtk_widget_get_height(tray_.get());
        gtk_drag_icon_set_from_paintable(drag.get(), icon.get(), static_cast<int>(x),
                                         static_cast<int>(y) - (height - kDragIconSize));
    }

    dragFinished_ = SignalConnection(
        drag.get(), g_signal_connect(drag.get(), "dnd-finished",
                                     G_CALLBACK(&GtkMediaTrayWidget::onDragFinished), this));
    dragCancelled_ = SignalConnection(
        drag.get(), g_signal_connect(drag.get(), "cancel",
                                     G_CALLBACK(&GtkMediaTrayWidget::onDragCancelled), this));
    drag_ = std::move(drag);
    // The platform owns the pointer now; the gesture must not wait for a release.
    gtk_event_controller_reset(GTK_EVENT_CONTROLLER(gesture));
}

void GtkMediaTrayWidget::onDragFinished(GdkDrag*, gpointer self) {
    static_cast<GtkMediaTrayWidget*>(self)->endDrag(true);
}

void GtkMediaTrayWidget::onDragCancelled(GdkDrag*, GdkDragCancelReason, gpointer self) {
    static_cast<GtkMediaTrayWidget*>(self)->endDrag(false);
}

void GtkMediaTrayWidget::endDrag(bool dropped) {
    dragFinished_.disconnect();
    dragCancelled_.disconnect();
    auto drag = std::move(drag_);
    // The source's last word on a drag before letting it go.
    gdk_drag_drop_done(drag.get(), dropped);
}

std::unique_ptr<MediaTrayWidget> makeGtkMediaTrayWidget() {
    return std::make_unique<GtkMediaTrayWidget>();
}

}  // namespace quillora::gtk

// The tray's GTK half under a real X server: what it looks like, and what a
// press on it hands to drop targets. Pointer input comes from xdotool.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "GtkTestSupport.h"
#include "WorkflowExtension/MediaTrayView.gtk.h"
#include "WorkflowExtension/MediaTrayView.h"

namespace quillora::gtk {
namespace {

using namespace test;

constexpr int kTrayWidth = 480;
constexpr int kTrayHeight = 56;
// Where the tray's window and the drop target's window sit on the root window.
constexpr int kTargetTop = 300;
constexpr int kPressX = 100, kPressY = 28;
constexpr int kDropX = 150, kDropY = kTargetTop + 100;

void markDone(GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }

std::string uriOf(const std::filesystem::path& file) {
    g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
    g_autofree gchar* uri = g_file_get_uri(location);
    return uri;
}

// What a drop target saw of a drag.
struct Received {
    int enters = 0;
    int drops = 0;
    GdkDragAction offered = static_cast<GdkDragAction>(0);
    std::string path;     // from a G_TYPE_FILE receiver
    std::string uriList;  // from a text/uri-list receiver
    bool complete = false;
};

class MediaTrayWidgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tray_ = std::make_unique<MediaTrayView>(makeGtkMediaTrayWidget());
        widget_ = dynamic_cast<GtkMediaTrayWidget*>(&tray_->widget());
        ASSERT_NE(widget_, nullptr);
        trayWindow_ = showWindow(widget_->gtkWidget(), kTrayWidth, kTrayHeight, "tray");

        // Presses that get past the tray would reach its window's handlers.
        GtkGesture* parentClick = gtk_gesture_click_new();
        gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(parentClick), 0);
        g_signal_connect(parentClick, "pressed", G_CALLBACK(&countPress), &pressesPastTray_);
        gtk_widget_add_controller(GTK_WIDGET(trayWindow_), GTK_EVENT_CONTROLLER(parentClick));
    }

    static void countPress(GtkGestureClick*, int, double, double, gpointer count) {
        ++*static_cast<int*>(count);
    }

    void TearDown() override {
        runWhileSpinning({xdotool(), "mouseup", "1"});
        for (GtkWindow* window : {trayWindow_, targetWindow_}) {
            if (window) gtk_window_destroy(window);
        }
        tray_.reset();
        spinFor(50ms);
    }

    GtkLabel* caption() const {
        return GTK_LABEL(gtk_widget_get_first_child(widget_->gtkWidget()));
    }

    // Caption bounds in the tray's coordinates, once layout has settled.
    graphene_rect_t captionBounds() {
        spinFor(100ms);
        graphene_rect_t bounds;
        EXPECT_TRUE(
            gtk_widget_compute_bounds(GTK_WIDGET(caption()), widget_->gtkWidget(), &bounds));
        return bounds;
    }

    // A window below the tray whose drop target accepts files as GFile values.
    void showFileTarget() {
        GtkDropTarget* target = gtk_drop_target_new(
            G_TYPE_FILE,
            static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
        g_signal_connect(target, "enter", G_CALLBACK(&onFileEnter), &received_);
        g_signal_connect(target, "drop", G_CALLBACK(&onFileDrop), &received_);
        showTarget(GTK_EVENT_CONTROLLER(target));
    }

    static GdkDragAction onFileEnter(GtkDropTarget*, double, double, gpointer seen) {
        ++static_cast<Received*>(seen)->enters;
        return GDK_ACTION_COPY;
    }

    static gboolean onFileDrop(GtkDropTarget* target, const GValue* value, double, double,
                               gpointer seen) {
        auto* record = static_cast<Received*>(seen);
        ++record->drops;
        record->offered = gdk_drop_get_actions(gtk_drop_target_get_current_drop(target));
        if (G_VALUE_HOLDS(value, G_TYPE_FILE)) {
            g_autofree gchar* path = g_file_get_path(G_FILE(g_value_get_object(value)));
            if (path) record->path = path;
        }
        record->complete = true;
        return TRUE;
    }

    // A window below the tray whose drop target reads raw text/uri-list, as a
    // receiver in another process would.
    void showUriListTarget() {
        const char* mimeTypes[] = {"text/uri-list"};
        GtkDropTargetAsync* target =
            gtk_drop_target_async_new(gdk_content_formats_new(mimeTypes, 1), GDK_ACTION_COPY);
        g_signal_connect(target, "drag-enter", G_CALLBACK(&onUriListEnter), &received_);
        g_signal_connect(target, "drop", G_CALLBACK(&onUriListDrop), &received_);
        showTarget(GTK_EVENT_CONTROLLER(target));
    }

    static GdkDragAction onUriListEnter(GtkDropTargetAsync*, GdkDrop*, double, double,
                                        gpointer seen) {
        ++static_cast<Received*>(seen)->enters;
        return GDK_ACTION_COPY;
    }

    static gboolean onUriListDrop(GtkDropTargetAsync*, GdkDrop* drop, double, double,
                                  gpointer seen) {
        auto* record = static_cast<Received*>(seen);
        ++record->drops;
        record->offered = gdk_drop_get_actions(drop);
        static const char* wanted[] = {"text/uri-list", nullptr};
        gdk_drop_read_async(drop, wanted, G_PRIORITY_DEFAULT, nullptr, &onUriListStream, record);
        return TRUE;
    }

    static void onUriListStream(GObject* source, GAsyncResult* result, gpointer seen) {
        GdkDrop* drop = GDK_DROP(source);
        g_autoptr(GInputStream) stream = gdk_drop_read_finish(drop, result, nullptr, nullptr);
        if (!stream) {
            gdk_drop_finish(drop, static_cast<GdkDragAction>(0));
            static_cast<Received*>(seen)->complete = true;
            return;
        }
        // Read without blocking: the source is this same process.
        GOutputStream* sink = g_memory_output_stream_new_resizable();
        g_object_set_data_full(G_OBJECT(sink), "drop", g_object_ref(drop), g_object_unref);
        g_output_stream_splice_async(
            sink, stream,
            static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                  G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
            G_PRIORITY_DEFAULT, nullptr, &onUriListRead, seen);
    }

    static void onUriListRead(GObject* out, GAsyncResult* spliced, gpointer seen) {
        auto* record = static_cast<Received*>(seen);
        g_autoptr(GOutputStream) owned = G_OUTPUT_STREAM(out);
        g_output_stream_splice_finish(owned, spliced, nullptr);
        auto* memory = G_MEMORY_OUTPUT_STREAM(owned);
        record->uriList.assign(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                               g_memory_output_stream_get_data_size(memory));
        gdk_drop_finish(GDK_DROP(g_object_get_data(out, "drop")), GDK_ACTION_COPY);
        record->complete = true;
    }

    void showTarget(GtkEventController* target) {
        GtkWidget* area = gtk_label_new("drop here");
        gtk_widget_add_controller(area, target);
        targetWindow_ = showWindow(area, 300, 200, "target");
        moveWindow(trayWindow_, 0, 0);
        moveWindow(targetWindow_, 0, kTargetTop);
    }

    void pointer(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), xdotool());
        ASSERT_EQ(runWhileSpinning(arguments), 0);
    }

    void pressOnTray() {
        pointer({"mousemove", std::to_string(kPressX), std::to_string(kPressY)});
        spinFor(50ms);
        pointer({"mousedown", "1"});
    }

    // Moves in steps, so the drag protocol sees the pointer travel, then releases.
    void moveToTargetAndRelease() {
        for (int step = 1; step <= 8; ++step) {
            const int x = kPressX + (kDropX - kPressX) * step / 8;
            const int y = kPressY + (kDropY - kPressY) * step / 8;
            pointer({"mousemove", std::to_string(x), std::to_string(y)});
            spinFor(40ms);
        }
        pointer({"mouseup", "1"});
    }

    std::unique_ptr<MediaTrayView> tray_;
    GtkMediaTrayWidget* widget_ = nullptr;
    GtkWindow* trayWindow_ = nullptr;
    GtkWindow* targetWindow_ = nullptr;
    int pressesPastTray_ = 0;
    Received received_;
    TemporaryDirectory files_;
};

TEST_F(MediaTrayWidgetTest, caption_is_a_single_line_ellipsized_in_the_middle_at_11_px) {
    GtkLabel* label = caption();
    EXPECT_EQ(gtk_label_get_ellipsize(label), PANGO_ELLIPSIZE_MIDDLE);
    EXPECT_TRUE(gtk_label_get_single_line_mode(label));
    EXPECT_FALSE(gtk_label_get_wrap(label));

    const PangoFontDescription* font =
        pango_context_get_font_description(gtk_widget_get_pango_context(GTK_WIDGET(label)));
    const double size = pango_font_description_get_size(font) / double(PANGO_SCALE);
    // GTK hands Pango CSS pixels (96 per inch), or points.
    const double pixels = pango_font_description_get_size_is_absolute(font) ? size : size * 96 / 72;
    EXPECT_NEAR(pixels, 11.0, 0.05);
    // The system font's family: the tray names none of its own.
    g_autofree gchar* systemFont = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &systemFont, nullptr);
    PangoFontDescription* system = pango_font_description_from_string(systemFont);
    EXPECT_STREQ(pango_font_description_get_family(font),
                 pango_font_description_get_family(system));
    pango_font_description_free(system);

    // The tray leaves its size to the root view.
    int width = 0, height = 0;
    gtk_widget_get_size_request(widget_->gtkWidget(), &width, &height);
    EXPECT_EQ(width, -1);
    EXPECT_EQ(height, -1);
}

// The tray as drawn: B, G, R, A per pixel (Cairo's native-endian ARGB).
std::vector<guchar> screenshot(GtkWidget* tray, GtkWindow* window) {
    g_autoptr(GdkPaintable) paintable = gtk_widget_paintable_new(tray);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, kTrayWidth, kTrayHeight);
    g_autoptr(GskRenderNode) node = gtk_snapshot_free_to_node(snapshot);
    if (!node) return {};
    g_autoptr(GdkTexture) texture =
        gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(window)), node, nullptr);
    std::vector<guchar> pixels(static_cast<size_t>(kTrayWidth) * kTrayHeight * 4);
    gdk_texture_download(texture, pixels.data(), kTrayWidth * 4);
    return pixels;
}

const guchar* pixelAt(const std::vector<guchar>& pixels, int x, int y) {
    return &pixels[(static_cast<size_t>(y) * kTrayWidth + x) * 4];
}

// WCAG relative luminance of a B, G, R pixel.
double luminance(const guchar* pixel) {
    auto linear = [](guchar channel) {
        const double c = channel / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(pixel[2]) + 0.7152 * linear(pixel[1]) + 0.0722 * linear(pixel[0]);
}

TEST_F(MediaTrayWidgetTest, background_is_opaque_grey_of_white_level_0_12) {
    tray_->stage(files_.write("clip.mp4"));
    spinFor(100ms);
    const auto pixels = screenshot(widget_->gtkWidget(), trayWindow_);
    ASSERT_FALSE(pixels.empty());

    // Corners and the caption's right-hand side are free of text.
    for (auto [x, y] : {std::pair{1, 1}, std::pair{kTrayWidth - 2, kTrayHeight - 2},
                        std::pair{kTrayWidth - 6, kTrayHeight / 2}}) {
        const guchar* pixel = pixelAt(pixels, x, y);
        SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
        EXPECT_EQ(pixel[3], 255);
        for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(pixel[channel], 31, 1);
    }
}

TEST_F(MediaTrayWidgetTest, caption_is_readable_on_the_strip_under_any_theme) {
    struct Theme {
        const char* name;
        gboolean preferDark;
    };
    const Theme themes[] = {
        {"Adwaita", FALSE},
        {"Adwaita", TRUE},
        {"HighContrast", FALSE},
        {"HighContrastInverse", FALSE},
    };
    GtkSettings* settings = gtk_settings_get_default();
    g_autofree gchar* themeBefore = nullptr;
    gboolean darkBefore = FALSE;
    g_object_get(settings, "gtk-theme-name", &themeBefore, "gtk-application-prefer-dark-theme",
                 &darkBefore, nullptr);
    tray_->stage(files_.write("clip.mp4"));
    const double stripGrey = luminance(std::array<guchar, 3>{31, 31, 31}.data());
    for (const auto& theme : themes) {
        SCOPED_TRACE(std::string(theme.name) + (theme.preferDark ? ", dark" : ""));
        g_object_set(settings, "gtk-theme-name", theme.name, "gtk-application-prefer-dark-theme",
                     theme.preferDark, nullptr);
        const graphene_rect_t bounds = captionBounds();
        const auto pixels = screenshot(widget_->gtkWidget(), trayWindow_);
        ASSERT_FALSE(pixels.empty());

        const double strip = luminance(pixelAt(pixels, 1, 1));
        EXPECT_NEAR(strip, stripGrey, 0.002);
        // The caption's ink: the pixel of its box that stands out most.
        double ink = strip;
        for (int y = static_cast<int>(bounds.origin.y);
             y < static_cast<int>(bounds.origin.y + bounds.size.height); ++y) {
            for (int x = static_cast<int>(bounds.origin.x);
                 x < static_cast<int>(bounds.origin.x + bounds.size.width); ++x) {
                const double l = luminance(pixelAt(pixels, x, y));
                if (std::abs(l - strip) > std::abs(ink - strip)) ink = l;
            }
        }
        const double contrast = (std::max(ink, strip) + 0.05) / (std::min(ink, strip) + 0.05);
        EXPECT_GE(contrast, 4.5);
    }
    g_object_set(settings, "gtk-theme-name", themeBefore, "gtk-application-prefer-dark-theme",
                 darkBefore, nullptr);
}

TEST_F(MediaTrayWidgetTest, caption_keeps_its_insets_and_centre_whatever_its_length) {
    struct Case {
        const char* name;
        std::string fileName;
        bool shortened;
    };
    const Case cases[] = {
        {"short name", "clip.mp4", false},
        {"name wider than the strip", std::string(200, 'n') + ".mp4", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tray_->stage(files_.path() / c.fileName);
        const graphene_rect_t bounds = captionBounds();
        EXPECT_FLOAT_EQ(bounds.origin.x, 12.0f);
        EXPECT_LE(bounds.origin.x + bounds.size.width, kTrayWidth - 12.0f);
        EXPECT_NEAR(bounds.origin.y + bounds.size.height / 2, kTrayHeight / 2.0, 0.5);
        EXPECT_EQ(pango_layout_is_ellipsized(gtk_label_get_layout(caption())), c.shortened);
        if (!c.shortened) {
            // As wide as its text, not stretched to the trailing inset. The
            // measured width includes both 12 px margins.
            int natural = 0;
            gtk_widget_measure(GTK_WIDGET(caption()), GTK_ORIENTATION_HORIZONTAL, -1, nullptr,
                               &natural, nullptr, nullptr);
            EXPECT_FLOAT_EQ(bounds.size.width, float(natural - 24));
            EXPECT_LT(bounds.origin.x + bounds.size.width, kTrayWidth - 12.0f);
        } else {
            EXPECT_FLOAT_EQ(bounds.origin.x + bounds.size.width, kTrayWidth - 12.0f);
        }
    }
}

TEST_F(MediaTrayWidgetTest, drag_content_names_the_file_as_gfile_and_escaped_uri_list) {
    struct Case {
        std::string name;
        std::string escaped;
    };
    const Case cases[] = {
        {"clip.mp4", "clip.mp4"},
        {"my clip.mp4", "my%20clip.mp4"},
        {"100% #1?.mp4", "100%25%20%231%3F.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = files_.path() / c.name;
        tray_->stage(file);
        EXPECT_STREQ(gtk_label_get_text(caption()),
                     ("\u21A5 Drag " + c.name + " into your timeline").c_str());

        auto content = makeFileDragContent(file);
        g_autoptr(GdkContentFormats) formats = gdk_content_provider_ref_formats(content.get());
        EXPECT_TRUE(gdk_content_formats_contain_gtype(formats, G_TYPE_FILE));
        EXPECT_TRUE(gdk_content_formats_contain_mime_type(formats, "text/uri-list"));

        g_auto(GValue) value = G_VALUE_INIT;
        g_value_init(&value, G_TYPE_FILE);
        ASSERT_TRUE(gdk_content_provider_get_value(content.get(), &value, nullptr));
        g_autofree gchar* path = g_file_get_path(G_FILE(g_value_get_object(&value)));
        EXPECT_EQ(path, file.string());

        g_autoptr(GOutputStream) sink = g_memory_output_stream_new_resizable();
        bool written = false;
        gdk_content_provider_write_mime_type_async(
            content.get(), "text/uri-list", sink, G_PRIORITY_DEFAULT, nullptr, &markDone, &written);
        ASSERT_TRUE(spinUntil([&] { return written; }));
        auto* memory = G_MEMORY_OUTPUT_STREAM(sink);
        const std::string uriList(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                                  g_memory_output_stream_get_data_size(memory));
        EXPECT_EQ(uriList, "file://" + files_.path().string() + "/" + c.escaped + "\r\n");
    }
}

TEST_F(MediaTrayWidgetTest, press_starts_a_copy_only_drag_that_drops_the_staged_file) {
    showFileTarget();
    tray_->stage(files_.write("first.mp4"));
    const auto second = files_.write("second clip.mp4");
    tray_->stage(second);

    pressOnTray();
    // Before the pointer has moved at all.
    ASSERT_TRUE(spinUntil([&] { return widget_->currentDrag() != nullptr; }));
    GdkDrag* drag = widget_->currentDrag();
    EXPECT_EQ(gdk_drag_get_actions(drag), GDK_ACTION_COPY);
    GdkContentFormats* formats = gdk_drag_get_formats(drag);
    EXPECT_TRUE(gdk_content_formats_contain_gtype(formats, G_TYPE_FILE));
    EXPECT_TRUE(gdk_content_formats_contain_mime_type(formats, "text/uri-list"));
    GtkWidget* icon = gtk_drag_icon_get_child(GTK_DRAG_ICON(gtk_drag_icon_get_for_drag(drag)));
    ASSERT_TRUE(icon && GTK_IS_PICTURE(icon));
    GdkPaintable* image = gtk_picture_get_paintable(GTK_PICTURE(icon));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(gdk_paintable_get_intrinsic_width(image), 48);
    EXPECT_EQ(gdk_paintable_get_intrinsic_height(image), 48);

    moveToTargetAndRelease();
    ASSERT_TRUE(spinUntil([&] { return received_.complete; }));
    EXPECT_EQ(received_.drops, 1);
    EXPECT_EQ(received_.path, second.string());
    EXPECT_EQ(received_.offered, GDK_ACTION_COPY);
    EXPECT_TRUE(spinUntil([&] { return widget_->currentDrag() == nullptr; }));
    EXPECT_EQ(pressesPastTray_, 0);
}

TEST_F(MediaTrayWidgetTest, drop_in_a_uri_list_receiver_gets_the_escaped_file_uri) {
    showUriListTarget();
    const auto file = files_.write("my clip.mp4");
    tray_->stage(file);

    pressOnTray();
    ASSERT_TRUE(spinUntil([&] { return widget_->currentDrag() != nullptr; }));
    moveToTargetAndRelease();
    ASSERT_TRUE(spinUntil([&] { return received_.complete; }));
    EXPECT_EQ(received_.offered, GDK_ACTION_COPY);
    EXPECT_EQ(received_.uriList, uriOf(file) + "\r\n");
    EXPECT_NE(received_.uriList.find("my%20clip.mp4"), std::string::npos);
    EXPECT_TRUE(spinUntil([&] { return widget_->currentDrag() == nullptr; }));
}

TEST_F(MediaTrayWidgetTest, press_is_kept_by_the_tray_and_drags_only_a_staged_file) {
    struct Case {
        const char* name;
        bool staged;
        bool moveToTarget;
    };
    const Case cases[] = {
        // Nothing staged: no drag, even when the pointer then travels to a target.
        {"nothing staged", false, true},
        // A click without movement still starts a drag, which ends without a drop.
        {"click on a staged file", true, false},
    };
    showFileTarget();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.staged) tray_->stage(files_.write("clip.mp4"));
        pressOnTray();
        if (c.staged) {
            EXPECT_TRUE(spinUntil([&] { return widget_->currentDrag() != nullptr; }));
        } else {
            spinFor(300ms);
            EXPECT_EQ(widget_->currentDrag(), nullptr);
        }
        if (c.moveToTarget) {
            moveToTargetAndRelease();
        } else {
            pointer({"mouseup", "1"});
        }
        EXPECT_TRUE(spinUntil([&] { return widget_->currentDrag() == nullptr; }));
        spinFor(200ms);
        EXPECT_EQ(received_.enters, 0);
        EXPECT_EQ(received_.drops, 0);
        EXPECT_EQ(pressesPastTray_, 0);
    }
}

}  // namespace
}  // namespace quillora::gtk

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check()) {
        fprintf(stderr, "these tests need a display: run them under xvfb-run\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}

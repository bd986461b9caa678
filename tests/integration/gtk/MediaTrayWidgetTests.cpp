// The tray's GTK half under a real X server: what it looks like, and what a
// press on it hands to drop targets. Pointer input comes from xdotool.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GtkMediaTrayWidget.h"
#include "GtkTestSupport.h"
#include "WorkflowExtension/MediaTrayView.h"

// Last: Xlib defines macros (None, Status...) that clash with names above.
#include <gdk/x11/gdkx.h>

namespace quillora::gtk {
namespace {

using namespace test;

// Also the size at which screenshot() renders, so pixelAt() relies on the width for its
// arithmetic.
constexpr int kTrayWidth = 480;
constexpr int kTrayHeight = 56;
// Where the tray's window and the drop target's window sit on the root window.
constexpr int kTargetTop = 300;
// With the tray's window at (0, 0), root coordinates equal tray coordinates; y = 28 is half of its
// 56 px height.
constexpr int kPressX = 100, kPressY = 28;
// The target is 300 by 200 with its top at 300, so (150, 400) is its centre.
constexpr int kDropX = 150, kDropY = kTargetTop + 100;

void markDone(GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }

std::string uriOf(const std::filesystem::path& file) {
    g_autoptr(GFile) location = g_file_new_for_path(file.c_str());
    g_autofree gchar* uri = g_file_get_uri(location);
    return uri;
}

// What a drop target saw of a drag.
struct Received {
    // The record is filled in by the drop targets' signal handlers and kept by the fixture, so
    // counts add up over a test's table of cases.
    int enters = 0;
    int drops = 0;
    // Zero until a drop has come; then the actions that the source puts on offer.
    GdkDragAction offered = static_cast<GdkDragAction>(0);
    std::string path;     // from a G_TYPE_FILE receiver
    std::string uriList;  // from a text/uri-list receiver
    // Set last, after the data has been stored or its reading has failed, so a test that sees it
    // may look at the other fields.
    bool complete = false;
};

// Set up by main() before GTK or GIO starts: a private HOME whose default
// application for media files and folders writes down each URI it is given.
struct Sandbox {
    std::filesystem::path root, openedLog;
};
Sandbox* sandbox = nullptr;

// One entry per launch, in order. A log that does not exist gives an empty list, as reading from
// an unopened stream fails at once.
std::vector<std::string> openedWith() {
    std::vector<std::string> lines;
    std::ifstream in(sandbox->openedLog);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Removing a file that is not there is no error, so this can be called before anything was opened.
void clearOpened() { std::filesystem::remove(sandbox->openedLog); }

// Empty when the accessible property has this value, else GTK's account of
// the difference.
template <typename Value>
std::string accessibleMismatch(GtkWidget* widget, GtkAccessibleProperty property, Value value) {
    // GTK reads the value as a variadic argument, so its type must fit the property: a C string
    // for a label or description, a gboolean for has-popup.
    g_autofree char* error =
        gtk_test_accessible_check_property(GTK_ACCESSIBLE(widget), property, value);
    return error ? error : "";
}

// A file manager on the session bus, as desktops have one: it records what
// it is asked to show.
class FileManagerService {
  public:
    // The object is registered before the name is claimed, so a caller that finds the name finds
    // its methods as well. The claim is confirmed by a callback from the main loop, hence the wait
    // at the end.
    FileManagerService() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // Without a session bus the object stays inert and owned() is false, which the test
        // asserts on.
        if (!bus_) return;
        static const char* xml =
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/>"
            "<arg type='s' direction='in'/></method>"
            "<method name='ShowFolders'><arg type='as' direction='in'/>"
            "<arg type='s' direction='in'/></method>"
            "</interface></node>";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &FileManagerService::onCall, nullptr, nullptr, {}};
        // `this` goes to GIO as user data here and again below, so the object must stay where it
        // is until the destructor has taken both back. Copying is deleted for that reason.
        registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1",
                                                          info_->interfaces[0], &vtable, this,
                                                          nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer self) {
                static_cast<FileManagerService*>(self)->owned_ = true;
            },
            nullptr, this, nullptr);
        spinUntil([&] { return owned_; });
    }
    ~FileManagerService() {
        // Undoes the constructor in reverse; the guards cover one that stopped part way. Giving up
        // the name is what later sends the tray to its fallback.
        if (owner_) g_bus_unown_name(owner_);
        if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
        if (info_) g_dbus_node_info_unref(info_);
        if (bus_) g_object_unref(bus_);
    }
    FileManagerService(const FileManagerService&) = delete;
    FileManagerService& operator=(const FileManagerService&) = delete;

    bool owned() const { return owned_; }
    // (uris, startup id) of each ShowItems call.
    std::vector<std::pair<std::vector<std::string>, std::string>> calls;

  private:
    static void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        // ShowFolders is answered too but leaves no record, so calls holds ShowItems alone.
        if (std::string_view(method) == "ShowItems") {
            g_autofree const gchar** uris = nullptr;
            const gchar* startup = nullptr;
            // ^a&s allocates the array but lends the strings from parameters, so the array alone
            // is freed and the strings are copied into the list.
            g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
            std::vector<std::string> list;
            for (const gchar** uri = uris; uri && *uri; ++uri) list.emplace_back(*uri);
            static_cast<FileManagerService*>(self)->calls.emplace_back(list, startup);
        }
        // Both methods declare no results, so an empty reply fits either; without one the caller
        // would wait for its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
    guint owner_ = 0;
    bool owned_ = false;
};

// The clipboard as another X client sees it: a second connection to the
// display, so what is read has gone through the X server.
GdkClipboard* otherClientsClipboard() {
    static GdkDisplay* display = gdk_display_open(nullptr);
    return display ? gdk_display_get_clipboard(display) : nullptr;
}

// News of a changed clipboard reaches the second connection through the X server some time later,
// so the formats are polled. False means that there is no connection or that the type did not turn
// up in time.
bool clipboardOffers(const char* mimeType) {
    GdkClipboard* clipboard = otherClientsClipboard();
    return clipboard && spinUntil([&] {
               return gdk_content_formats_contain_mime_type(gdk_clipboard_get_formats(clipboard),
                                                            mimeType);
           });
}

// A marker text tells "no text on the clipboard" from "empty text" when a comparison fails.
std::string clipboardText() {
    if (!clipboardOffers("text/plain;charset=utf-8")) return "<not offered>";
    struct Read {
        bool done = false;
        std::string text;
    } read;
    // The callback writes into a local of this function, so the loop must turn until done is set.
    // A failed read sets it too and leaves text empty.
    gdk_clipboard_read_text_async(
        otherClientsClipboard(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Read*>(data);
            g_autofree char* text =
                gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
            if (text) r->text = text;
            r->done = true;
        },
        &read);
    EXPECT_TRUE(spinUntil([&] { return read.done; }));
    return read.text;
}

std::vector<std::string> clipboardFiles() {
    std::vector<std::string> paths;
    if (!clipboardOffers("text/uri-list")) return paths;
    struct Read {
        bool done = false;
        std::vector<std::string>* paths;
    } read{false, &paths};
    gdk_clipboard_read_value_async(
        otherClientsClipboard(), GDK_TYPE_FILE_LIST, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Read*>(data);
            const GValue* value =
                gdk_clipboard_read_value_finish(GDK_CLIPBOARD(source), result, nullptr);
            if (value && G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
                // The list's links are the caller's but its files belong to the value, so the
                // links alone are freed.
                g_autoptr(GSList) files =
                    gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
                for (GSList* f = files; f; f = f->next) {
                    g_autofree gchar* path = g_file_get_path(G_FILE(f->data));
                    if (path) r->paths->emplace_back(path);
                }
            }
            r->done = true;
        },
        &read);
    EXPECT_TRUE(spinUntil([&] { return read.done; }));
    return paths;
}

// Reads the type as raw bytes, without conversion: the finished read gives a stream, which a
// second asynchronous step copies into memory. Both steps share the local `read`, and whichever
// comes last marks it done.
std::string clipboardBytes(const char* mimeType) {
    if (!clipboardOffers(mimeType)) return "<not offered>";
    struct Read {
        bool done = false;
        std::string bytes;
    } read;
    const char* wanted[] = {mimeType, nullptr};
    gdk_clipboard_read_async(
        otherClientsClipboard(), wanted, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Read*>(data);
            g_autoptr(GInputStream) stream =
                gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, nullptr);
            if (!stream) {
                r->done = true;
                return;
            }
            // Without blocking: the owner of the clipboard is this process.
            GOutputStream* sink = g_memory_output_stream_new_resizable();
            g_output_stream_splice_async(
                sink, stream,
                static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                      G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                G_PRIORITY_DEFAULT, nullptr,
                [](GObject* out, GAsyncResult* spliced, gpointer readData) {
                    auto* into = static_cast<Read*>(readData);
                    // Takes over the reference from the sink's creation, so the buffer lives until
                    // its bytes are copied and is then freed.
                    g_autoptr(GOutputStream) owned = G_OUTPUT_STREAM(out);
                    g_output_stream_splice_finish(owned, spliced, nullptr);
                    auto* memory = G_MEMORY_OUTPUT_STREAM(owned);
                    into->bytes.assign(
                        static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                        g_memory_output_stream_get_data_size(memory));
                    into->done = true;
                },
                r);
        },
        &read);
    EXPECT_TRUE(spinUntil([&] { return read.done; }));
    return read.bytes;
}

// Puts a tray in a window of its own under real pointer and key events. tray_ owns the view and
// widget_ points into it; showFileTarget() and showUriListTarget() add a second window whose
// handlers write to received_. A drag test stages a file, calls pressOnTray() and
// moveToTargetAndRelease(), then waits on received_.complete and on currentDrag() turning null.
class MediaTrayWidgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tray_ = std::make_unique<MediaTrayView>(makeGtkMediaTrayWidget());
        widget_ = dynamic_cast<GtkMediaTrayWidget*>(&tray_->widget());
        ASSERT_NE(widget_, nullptr);
        trayWindow_ = showWindow(widget_->gtkWidget(), kTrayWidth, kTrayHeight, "tray");

        // Presses that get past the tray would reach its window's handlers.
        GtkGesture* parentClick = gtk_gesture_click_new();
        // Button 0 listens to every mouse button, so a right press that got past would count as
        // well.
        gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(parentClick), 0);
        g_signal_connect(parentClick, "pressed", G_CALLBACK(&countPress), &pressesPastTray_);
        gtk_widget_add_controller(GTK_WIDGET(trayWindow_), GTK_EVENT_CONTROLLER(parentClick));
    }

    static void countPress(GtkGestureClick*, int, double, double, gpointer count) {
        ++*static_cast<int*>(count);
    }

    void TearDown() override {
        // A test that failed during a drag leaves the button down; released first, it cannot spoil
        // the next test's press.
        runWhileSpinning({xdotool(), "mouseup", "1"});
        for (GtkWindow* window : {trayWindow_, targetWindow_}) {
            if (window) gtk_window_destroy(window);
        }
        tray_.reset();
        spinFor(50ms);
    }

    GtkLabel* caption() const {
        // The caption has to be the tray widget's first child; a child added in front of it would
        // break this.
        return GTK_LABEL(gtk_widget_get_first_child(widget_->gtkWidget()));
    }

    // Caption bounds in the tray's coordinates, once layout has settled.
    graphene_rect_t captionBounds() {
        // The pause lets a new text or theme reach layout first. The bounds come without the
        // label's margins.
        spinFor(100ms);
        graphene_rect_t bounds;
        EXPECT_TRUE(
            gtk_widget_compute_bounds(GTK_WIDGET(caption()), widget_->gtkWidget(), &bounds));
        return bounds;
    }

    // A window below the tray whose drop target accepts files as GFile values.
    void showFileTarget() {
        // Accepts move and link as well, so that a copy-only offer can be put down to the drag and
        // not to this target.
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
        // Asked for now, because the target has a current drop just while it is handling one.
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
        // Starts the read and returns. Answering TRUE promises a later gdk_drop_finish(), which
        // onUriListStream() or onUriListRead() calls; until then the drag stays open at the
        // source.
        gdk_drop_read_async(drop, wanted, G_PRIORITY_DEFAULT, nullptr, &onUriListStream, record);
        return TRUE;
    }

    static void onUriListStream(GObject* source, GAsyncResult* result, gpointer seen) {
        GdkDrop* drop = GDK_DROP(source);
        g_autoptr(GInputStream) stream = gdk_drop_read_finish(drop, result, nullptr, nullptr);
        if (!stream) {
            // Action 0 tells the source that the drop failed. complete is set as well, so the test
            // ends with an empty uriList instead of waiting out its limit.
            gdk_drop_finish(drop, static_cast<GdkDragAction>(0));
            static_cast<Received*>(seen)->complete = true;
            return;
        }
        // Read without blocking: the source is this same process.
        GOutputStream* sink = g_memory_output_stream_new_resizable();
        // The sink carries a reference to the drop through the splice, as the callback's one data
        // argument is taken by the Received record. The reference goes when the sink is freed.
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
        // Comes after the bytes are copied: this ends the drag, and with it the source's need to
        // provide them.
        gdk_drop_finish(GDK_DROP(g_object_get_data(out, "drop")), GDK_ACTION_COPY);
        record->complete = true;
    }

    void showTarget(GtkEventController* target) {
        GtkWidget* area = gtk_label_new("drop here");
        gtk_widget_add_controller(area, target);
        targetWindow_ = showWindow(area, 300, 200, "target");
        // Fixed places make root coordinates predictable. The tray ends at y = 56, well above the
        // target at 300, so a press and a drop cannot hit each other's window.
        moveWindow(trayWindow_, 0, 0);
        moveWindow(targetWindow_, 0, kTargetTop);
    }

    // The arguments are taken by value so that the program can be put in front. A failed ASSERT
    // leaves this helper but not the test that called it.
    void pointer(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), xdotool());
        ASSERT_EQ(runWhileSpinning(arguments), 0);
    }

    void pressOnTray() {
        pointer({"mousemove", std::to_string(kPressX), std::to_string(kPressY)});
        // Lets GTK see the pointer arrive before the button goes down.
        spinFor(50ms);
        pointer({"mousedown", "1"});
    }

    // Moves in steps, so the drag protocol sees the pointer travel, then releases.
    // Gives the tray's window the keyboard and tabs to the tray, as a user does.
    void focusWithKeyboard() {
        // --sync makes xdotool wait until the window has the focus.
        pointer({"windowfocus", "--sync", std::to_string(xidOf(trayWindow_))});
        spinFor(50ms);
        // Tab is sent just when needed, since from a focused tray it would move the focus on.
        if (!gtk_widget_has_focus(widget_->gtkWidget())) pointer({"key", "Tab"});
        ASSERT_TRUE(spinUntil([&] { return gtk_widget_has_focus(widget_->gtkWidget()); }));
    }

    bool menuShowing() const {
        // A null menu and an unmapped one both count as closed, as a popover can outlive its
        // closing.
        GtkPopover* menu = widget_->contextMenu();
        return menu && gtk_widget_get_mapped(GTK_WIDGET(menu));
    }

    // (label, action) of each item of the context menu, sections included.
    std::vector<std::pair<std::string, std::string>> menuItems() const {
        std::vector<std::pair<std::string, std::string>> items;
        GtkPopover* menu = widget_->contextMenu();
        if (!menu) return items;
        std::function<void(GMenuModel*)> collect = [&](GMenuModel* model) {
            for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
                // An item that links to a section stands for the section's contents, which are
                // collected in its place; the result is a flat list in menu order.
                if (g_autoptr(GMenuModel) section =
                        g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
                    collect(section);
                    continue;
                }
                g_autofree gchar* label = nullptr;
                g_autofree gchar* action = nullptr;
                g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
                g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
                items.emplace_back(label ? label : "", action ? action : "");
            }
        };
        collect(gtk_popover_menu_get_menu_model(GTK_POPOVER_MENU(menu)));
        return items;
    }

    // Runs a command of the menu, as choosing its item does.
    void activate(const char* command) {
        // Activating a disabled action would do nothing, so that state is reported here instead of
        // as a timeout later.
        ASSERT_TRUE(g_action_group_get_action_enabled(widget_->commands(), command)) << command;
        g_action_group_activate_action(widget_->commands(), command, nullptr);
    }

    void moveToTargetAndRelease() {
        for (int step = 1; step <= 8; ++step) {
            // Multiplying before dividing keeps the steps exact to a pixel: step 1 gives (106,
            // 74), step 4 gives (125, 214) and step 8 the drop point itself, (150, 400).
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
    // Expected to stay 0: the tray claims a press whether or not a file is staged.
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
    // 8.25 points and 11 absolute pixels both pass, as 8.25 * 96 / 72 = 11.
    EXPECT_NEAR(pixels, 11.0, 0.05);
    // The system font's family: the tray names none of its own.
    g_autofree gchar* systemFont = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &systemFont, nullptr);
    // Owns the family string compared below, so it is freed after the comparison.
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
    // Renders the widget alone, off screen: paintable to snapshot, snapshot to render node, node
    // to texture, texture to bytes. Other windows or a pointer over the tray therefore do not show
    // up in it.
    g_autoptr(GdkPaintable) paintable = gtk_widget_paintable_new(tray);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, kTrayWidth, kTrayHeight);
    g_autoptr(GskRenderNode) node = gtk_snapshot_free_to_node(snapshot);
    // No node means that nothing was drawn; callers assert that the result is not empty.
    if (!node) return {};
    g_autoptr(GdkTexture) texture =
        gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(window)), node, nullptr);
    // 480 * 56 * 4 = 107,520 bytes, in rows of 1,920 without padding.
    std::vector<guchar> pixels(static_cast<size_t>(kTrayWidth) * kTrayHeight * 4);
    gdk_texture_download(texture, pixels.data(), kTrayWidth * 4);
    return pixels;
}

// Rows run from the top: pixel (1, 1) starts at byte (1 * 480 + 1) * 4 = 1924. The pointer goes
// into the vector, which must outlive it, and the coordinates are not checked.
const guchar* pixelAt(const std::vector<guchar>& pixels, int x, int y) {
    return &pixels[(static_cast<size_t>(y) * kTrayWidth + x) * 4];
}

// WCAG relative luminance of a B, G, R pixel.
double luminance(const guchar* pixel) {
    // Undoes the sRGB curve. Grey 31 is 31 / 255 = 0.1216, which becomes about 0.0137, the strip
    // value in kTrayThemes.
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
        // 0.12 * 255 = 30.6, which rounds to 31; the tolerance of 1 allows for rounding in
        // rendering.
        for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(pixel[channel], 31, 1);
    }
}

// The order of the arguments does not matter; equal luminances give 1, black and white 21. White
// on the grey strip gives 1.05 / 0.0637, about 16.5.
double contrastOf(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// GTK's themes as the desktop's appearance sets them: light and dark keep the
// dark grey strip, high contrast (GTK's HighContrast themes) turns it black
// with white text.
struct TrayTheme {
    const char* name;
    gboolean preferDark;
    double strip;           // luminance
    // A threshold of 7 also marks the high-contrast rows: the caption test derives the expected
    // highContrast() from it.
    double captionAtLeast;  // contrast
};
const TrayTheme kTrayThemes[] = {
    {"Adwaita", FALSE, 0.0137, 4.5},
    {"Adwaita", TRUE, 0.0137, 4.5},
    {"HighContrast", FALSE, 0.0, 7.0},
    {"HighContrastInverse", TRUE, 0.0, 7.0},
};

// Sets GTK's theme for the body of a test and puts the one before back.
class ThemeSwitch {
  public:
    // settings_ is set by its member initialiser before this body runs. The theme name comes as a
    // new string, which the destructor hands back to the settings and then frees.
    ThemeSwitch() {
        g_object_get(settings_, "gtk-theme-name", &theme_, "gtk-application-prefer-dark-theme",
                     &dark_, nullptr);
    }
    ~ThemeSwitch() {
        // GTK's settings are shared by the whole program. Done in a destructor, this runs also
        // when an ASSERT leaves the test early; otherwise later tests would be drawn in the last
        // theme.
        g_object_set(settings_, "gtk-theme-name", theme_, "gtk-application-prefer-dark-theme",
                     dark_, nullptr);
        g_free(theme_);
    }
    void use(const TrayTheme& theme) {
        g_object_set(settings_, "gtk-theme-name", theme.name, "gtk-application-prefer-dark-theme",
                     theme.preferDark, nullptr);
    }

  private:
    GtkSettings* settings_ = gtk_settings_get_default();
    gchar* theme_ = nullptr;
    gboolean dark_ = FALSE;
};

TEST_F(MediaTrayWidgetTest, caption_is_readable_on_the_strip_under_any_theme) {
    ThemeSwitch themes;
    tray_->stage(files_.write("clip.mp4"));
    for (const auto& theme : kTrayThemes) {
        SCOPED_TRACE(std::string(theme.name) + (theme.preferDark ? ", dark" : ""));
        themes.use(theme);
        EXPECT_EQ(widget_->highContrast(), theme.captionAtLeast >= 7.0);
        // This call's pause also lets the new theme take effect before the screenshot.
        const graphene_rect_t bounds = captionBounds();
        const auto pixels = screenshot(widget_->gtkWidget(), trayWindow_);
        ASSERT_FALSE(pixels.empty());

        const double strip = luminance(pixelAt(pixels, 1, 1));
        EXPECT_NEAR(strip, theme.strip, 0.002);
        // The caption's ink: the pixel of its box that stands out most.
        double ink = strip;
        for (int y = static_cast<int>(bounds.origin.y);
             y < static_cast<int>(bounds.origin.y + bounds.size.height); ++y) {
            for (int x = static_cast<int>(bounds.origin.x);
                 x < static_cast<int>(bounds.origin.x + bounds.size.width); ++x) {
                const double l = luminance(pixelAt(pixels, x, y));
                // Works for light text on dark and for dark on light, since just the distance from
                // the strip counts. Softened edge pixels lie between the two and lose to the core
                // of a stroke.
                if (std::abs(l - strip) > std::abs(ink - strip)) ink = l;
            }
        }
        EXPECT_GE(contrastOf(ink, strip), theme.captionAtLeast);
    }
}

// WCAG 2.2's focus appearance: the keyboard's focus ring is at least 3:1
// against what lies on both sides of it, in every theme.
TEST_F(MediaTrayWidgetTest, focus_ring_stands_out_on_both_sides_in_every_theme) {
    ThemeSwitch themes;
    tray_->stage(files_.write("clip.mp4"));
    // The focus has to come from the keyboard, as GTK marks focus as visible for key navigation
    // and not for a mouse press.
    focusWithKeyboard();
    ASSERT_TRUE(gtk_widget_has_visible_focus(widget_->gtkWidget()));
    for (const auto& theme : kTrayThemes) {
        SCOPED_TRACE(std::string(theme.name) + (theme.preferDark ? ", dark" : ""));
        themes.use(theme);
        spinFor(100ms);
        const auto pixels = screenshot(widget_->gtkWidget(), trayWindow_);
        ASSERT_FALSE(pixels.empty());
        // Across the left edge at mid height, and down from the top edge away
        // from the caption: the ring is where the colour departs from the strip's.
        const int middle = kTrayHeight / 2;
        // at(i) gives the pixel i steps in from the edge, so one search serves both directions.
        const struct {
            const char* edge;
            std::function<const guchar*(int)> at;
        } edges[] = {
            {"left", [&](int i) { return pixelAt(pixels, i, middle); }},
            {"top", [&](int i) { return pixelAt(pixels, kTrayWidth - 30, i); }},
        };
        for (const auto& edge : edges) {
            SCOPED_TRACE(edge.edge);
            int ring = -1;
            double ringLuminance = 0;
            // Looks for the pixel that stands out most from the strip within 10 px of the edge.
            // The search starts from luminance 0, so a pixel must beat black's contrast to the
            // strip: about 1.27 on the grey, 1 on black.
            for (int i = 1; i < 10; ++i) {
                const double l = luminance(edge.at(i));
                if (contrastOf(l, theme.strip) > contrastOf(ringLuminance, theme.strip)) {
                    ring = i;
                    ringLuminance = l;
                }
            }
            // The ring must lie at least 2 px in, which leaves room for strip on its outer side.
            ASSERT_GT(ring, 1) << "no ring near the edge";
            // Its neighbours: the first pixel on each side that is not ring.
            int outside = ring, inside = ring;
            // Steps outwards past pixels whose contrast to the ring is below 1.5: these count as
            // part of it, such as a softened border. It stops at pixel 0 at the latest, and the
            // loop after it goes inwards as far as pixel 20.
            while (outside > 0 && contrastOf(luminance(edge.at(outside)), ringLuminance) < 1.5)
                --outside;
            while (inside < 20 && contrastOf(luminance(edge.at(inside)), ringLuminance) < 1.5)
                ++inside;
            EXPECT_GE(contrastOf(ringLuminance, luminance(edge.at(outside))), 3.0);
            EXPECT_GE(contrastOf(ringLuminance, luminance(edge.at(inside))), 3.0);
            // Writes the measured contrast to the test report under a key such as
            // Adwaita-dark-left-ring-contrast; it decides nothing.
            RecordProperty(std::string(theme.name) + (theme.preferDark ? "-dark-" : "-") +
                               edge.edge + "-ring-contrast",
                           std::to_string(contrastOf(ringLuminance, theme.strip)));
        }
    }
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
        tray_->stage(files_.write(c.fileName));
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
            // A shortened caption fills the space between the insets, from 12 to 480 - 12 = 468.
            EXPECT_FLOAT_EQ(bounds.origin.x + bounds.size.width, kTrayWidth - 12.0f);
        }
    }
}

TEST_F(MediaTrayWidgetTest, drag_content_names_the_file_as_gfile_and_escaped_uri_list) {
    struct Case {
        std::string name;
        std::string escaped;
    };
    // %, # and ? have meanings of their own in a URI, so a receiver would misread the path unless
    // they are escaped.
    const Case cases[] = {
        {"clip.mp4", "clip.mp4"},
        {"my clip.mp4", "my%20clip.mp4"},
        {"100% #1?.mp4", "100%25%20%231%3F.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = files_.write(c.name);
        tray_->stage(file);
        EXPECT_STREQ(gtk_label_get_text(caption()),
                     ("\u21A5 Drag " + c.name + " into your timeline").c_str());

        auto content = makeFileDragContent(file);
        g_autoptr(GdkContentFormats) formats = gdk_content_provider_ref_formats(content.get());
        EXPECT_TRUE(gdk_content_formats_contain_gtype(formats, G_TYPE_FILE));
        EXPECT_TRUE(gdk_content_formats_contain_mime_type(formats, "text/uri-list"));

        g_auto(GValue) value = G_VALUE_INIT;
        // The provider fills a value of the type asked for, so the type is set first; g_auto
        // unsets the value at the end of the round.
        g_value_init(&value, G_TYPE_FILE);
        ASSERT_TRUE(gdk_content_provider_get_value(content.get(), &value, nullptr));
        g_autofree gchar* path = g_file_get_path(G_FILE(g_value_get_object(&value)));
        EXPECT_EQ(path, file.string());

        g_autoptr(GOutputStream) sink = g_memory_output_stream_new_resizable();
        bool written = false;
        // Serialising to text/uri-list is asynchronous, so sink and written must last until the
        // callback has run; the wait below sees to that.
        gdk_content_provider_write_mime_type_async(
            content.get(), "text/uri-list", sink, G_PRIORITY_DEFAULT, nullptr, &markDone, &written);
        ASSERT_TRUE(spinUntil([&] { return written; }));
        auto* memory = G_MEMORY_OUTPUT_STREAM(sink);
        const std::string uriList(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                                  g_memory_output_stream_get_data_size(memory));
        // text/uri-list ends each line with CR LF, the last one included.
        EXPECT_EQ(uriList, "file://" + files_.path().string() + "/" + c.escaped + "\r\n");
    }
}

TEST_F(MediaTrayWidgetTest, press_starts_a_copy_only_drag_that_drops_the_staged_file) {
    showFileTarget();
    // Staged first and then replaced: the drop must deliver the second file, not this one.
    tray_->stage(files_.write("first.mp4"));
    const auto second = files_.write("second clip.mp4");
    tray_->stage(second);

    pressOnTray();
    // Before the pointer has moved at all.
    ASSERT_TRUE(spinUntil([&] { return widget_->currentDrag() != nullptr; }));
    GdkDrag* drag = widget_->currentDrag();
    // The target would take move and link too, so the limit to copying is the drag's own, and a
    // receiver is not invited to move the user's file away.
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
    // The drag is let go after the target has finished the drop, which can come later than the
    // drop handler.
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
    // Checked on its own, so that the test does not rest on uriOf() for the escaping.
    EXPECT_NE(received_.uriList.find("my%20clip.mp4"), std::string::npos);
    EXPECT_TRUE(spinUntil([&] { return widget_->currentDrag() == nullptr; }));
}

TEST_F(MediaTrayWidgetTest, press_is_kept_by_the_tray_and_drags_only_a_staged_file) {
    struct Case {
        const char* name;
        bool staged;
        bool moveToTarget;
    };
    // The order is part of the test: staging lasts for the rest of it, so the case with nothing
    // staged has to come first.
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
            // A drag that must not start gives no event to wait for, hence the fixed time.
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
        // received_ is not reset between the cases, so these are totals.
        EXPECT_EQ(received_.enters, 0);
        EXPECT_EQ(received_.drops, 0);
        EXPECT_EQ(pressesPastTray_, 0);
    }
}

// Where the X server shows a surface's top-left corner, on the root window.
std::optional<std::pair<int, int>> rootPositionOf(GdkSurface* surface) {
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    int x = 0, y = 0;
    Window child = 0;
    // Translates the surface's own (0, 0) to the root window; the call fails when the two windows
    // are on different screens.
    if (!XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface),
                               DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
        return std::nullopt;
    }
    return std::pair{x, y};
}

TEST_F(MediaTrayWidgetTest, drag_image_starts_centred_under_the_pointer_where_the_press_was) {
    // This test opens no target, and showTarget() is what otherwise places the tray, so it is
    // moved here.
    moveWindow(trayWindow_, 0, 0);
    tray_->stage(files_.write("clip.mp4"));
    // Near either end: the image follows the press, not the tray's corner.
    for (const int pressX : {kTrayWidth - 20, 20}) {
        SCOPED_TRACE(pressX);
        pointer({"mousemove", std::to_string(pressX), std::to_string(kPressY)});
        spinFor(50ms);
        pointer({"mousedown", "1"});
        ASSERT_TRUE(spinUntil([&] { return widget_->currentDrag() != nullptr; }));
        GtkWidget* icon = gtk_drag_icon_get_for_drag(widget_->currentDrag());
        // The icon has a surface of its own, which has a place on the screen once it is mapped.
        ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(icon); }));
        spinFor(100ms);
        const auto corner = rootPositionOf(gtk_native_get_surface(GTK_NATIVE(icon)));
        ASSERT_TRUE(corner);
        // The image is 48 px square, so its corner lies 24 px up and left of the pointer: a press
        // at (460, 28) puts it near (436, 4).
        EXPECT_NEAR(corner->first + 24, pressX, 2);
        EXPECT_NEAR(corner->second + 24, kPressY, 2);
        pointer({"mouseup", "1"});
        // Waits out the old drag, or the next round could mistake it for its own.
        ASSERT_TRUE(spinUntil([&] { return widget_->currentDrag() == nullptr; }));
    }
}

TEST_F(MediaTrayWidgetTest, staged_tray_takes_keyboard_focus_and_names_its_file) {
    GtkWidget* tray = widget_->gtkWidget();
    EXPECT_TRUE(gtk_test_accessible_has_role(GTK_ACCESSIBLE(tray), GTK_ACCESSIBLE_ROLE_BUTTON));
    // Nothing to act on yet: the keyboard passes it by.
    EXPECT_FALSE(gtk_widget_get_focusable(tray));

    const auto file = files_.write("my clip.mp4");
    tray_->stage(file);
    EXPECT_TRUE(gtk_widget_get_focusable(tray));
    focusWithKeyboard();
    EXPECT_TRUE(gtk_widget_has_focus(tray));

    // textsFor() supplies the expected description, so a change of wording needs no change here;
    // the label is the bare file name.
    const auto texts = MediaTrayView::textsFor(file);
    EXPECT_EQ(texts.accessibleName, "my clip.mp4");
    EXPECT_EQ(accessibleMismatch(tray, GTK_ACCESSIBLE_PROPERTY_LABEL, "my clip.mp4"), "");
    EXPECT_EQ(accessibleMismatch(tray, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                 texts.accessibleDescription.c_str()),
              "");
    EXPECT_EQ(accessibleMismatch(tray, GTK_ACCESSIBLE_PROPERTY_HAS_POPUP, TRUE), "");
    EXPECT_NE(texts.accessibleDescription.find("timeline"), std::string::npos);
}

TEST_F(MediaTrayWidgetTest, context_menu_opens_from_the_mouse_and_the_keyboard) {
    tray_->stage(files_.write("clip.mp4"));
    focusWithKeyboard();
    const struct {
        const char* what;
        std::vector<std::string> input;
    } openings[] = {
        {"right click",
         {"mousemove", std::to_string(kPressX), std::to_string(kPressY), "click", "3"}},
        {"Menu key", {"key", "Menu"}},
        {"Shift+F10", {"key", "shift+F10"}},
        {"Enter", {"key", "Return"}},
    };
    for (const auto& opening : openings) {
        SCOPED_TRACE(opening.what);
        pointer(opening.input);
        ASSERT_TRUE(spinUntil([&] { return menuShowing(); }));
        // menuItems() flattens sections. The action names carry the "tray." prefix, which
        // activate() leaves out because it addresses the group directly.
        EXPECT_EQ(menuItems(), (std::vector<std::pair<std::string, std::string>>{
                                   {"Open", "tray.open"},
                                   {"Show in Folder", "tray.show-in-folder"},
                                   {"Copy", "tray.copy"},
                                   {"Copy Path", "tray.copy-path"},
                               }));
        // No drag came of it.
        EXPECT_EQ(widget_->currentDrag(), nullptr);
        pointer({"key", "Escape"});
        ASSERT_TRUE(spinUntil([&] { return !menuShowing(); }));
        // Makes sure that the next opening's key press reaches the tray, wherever closing the menu
        // left the focus.
        focusWithKeyboard();
    }
}

// The first bytes of an MP4 file: what its content shows it to be.
const std::string kMp4Head(
    "\0\0\0\x18"
    "ftypmp42\0\0\0\0mp42isom",
    24);

TEST_F(MediaTrayWidgetTest, menu_items_open_show_and_copy_the_file) {
    // The bytes agree with the .mp4 name, so Open can go straight to the default application
    // instead of asking, which is what the test after this one covers.
    const auto file = files_.write("my clip.mp4", kMp4Head);
    tray_->stage(file);
    const std::string uri = uriOf(file);

    // Copy Path, chosen from the menu with the keyboard: the path as text.
    focusWithKeyboard();
    pointer({"key", "Menu"});
    ASSERT_TRUE(spinUntil([&] { return menuShowing(); }));
    // Up goes round from the top of the menu to its last item, Copy Path.
    pointer({"key", "Up", "Return"});
    ASSERT_TRUE(spinUntil([&] { return !menuShowing(); }));
    EXPECT_EQ(clipboardText(), file.string());

    // Copy: the file as a file, for file managers and editors to paste.
    activate("copy");
    EXPECT_EQ(clipboardFiles(), std::vector<std::string>{file.string()});
    // The same file in two forms: a URI list ending in CR LF, and the type GNOME's file manager
    // uses, a verb and the URI with no newline after it.
    EXPECT_EQ(clipboardBytes("text/uri-list"), uri + "\r\n");
    EXPECT_EQ(clipboardBytes("x-special/gnome-copied-files"), "copy\n" + uri);

    // Open: the user's default application for the file (GIO hands a local
    // file over by its path).
    activate("open");
    // Polls for exactly one line, which main()'s recorder writes when it is run as the default for
    // video/mp4.
    EXPECT_TRUE(spinUntil([&] { return openedWith() == std::vector<std::string>{file.string()}; }))
        << "opened: " << testing::PrintToString(openedWith());

    // Show in Folder: the file manager, asked over the session bus to show
    // the file selected.
    {
        // Lives for this block; its destructor takes the name off the bus, so that the next part
        // runs without this service.
        FileManagerService fileManager;
        ASSERT_TRUE(fileManager.owned());
        activate("show-in-folder");
        ASSERT_TRUE(spinUntil([&] { return !fileManager.calls.empty(); }));
        EXPECT_EQ(fileManager.calls,
                  (std::vector<std::pair<std::vector<std::string>, std::string>>{{{uri}, ""}}));
    }
    // Without one on the bus: the folder opens instead.
    clearOpened();
    // main() made the recorder the default for inode/directory too, so the opened folder shows up
    // in the log, cleared just before.
    activate("show-in-folder");
    const std::string folder = file.parent_path().string();
    EXPECT_TRUE(spinUntil([&] { return openedWith() == std::vector<std::string>{folder}; }))
        << "opened: " << testing::PrintToString(openedWith());
}

// The page names the file; its bytes say what it is. Where they disagree,
// "Open" launches nothing by the name and asks with the desktop's "Open With",
// offering the applications for what the file holds.
TEST_F(MediaTrayWidgetTest, open_asks_when_the_name_and_the_bytes_disagree) {
    // holds is the content type expected from the bytes. Both names end in .mp4, whose type main()
    // gave a default application, so a launch by name would show in the log.
    const struct {
        const char* what;
        const char* name;
        std::string bytes;
        const char* holds;
    } cases[] = {
        {"a playlist named .mp4", "clip.mp4", "#EXTM3U\nhttp://example.invalid/a.mp4\n",
         "audio/x-mpegurl"},
        {"a web page named .mp4", "page.mp4",
         "<!DOCTYPE html><html><head><title>x</title></head></html>\n", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clearOpened();
        tray_->stage(files_.write(c.name, c.bytes));
        activate("open");
        ASSERT_TRUE(spinUntil([&] {
            return widget_->openWithDialog() &&
                   gtk_widget_get_visible(GTK_WIDGET(widget_->openWithDialog()));
        }));
        g_autofree gchar* offered =
            gtk_app_chooser_get_content_type(GTK_APP_CHOOSER(widget_->openWithDialog()));
        EXPECT_STREQ(offered, c.holds);
        // Time for a launch to have written its line, had there been one.
        spinFor(300ms);
        EXPECT_TRUE(openedWith().empty()) << testing::PrintToString(openedWith());
        gtk_window_destroy(widget_->openWithDialog());
        // Waiting for null matters: the next round would otherwise find this dialog still there
        // and read its type.
        ASSERT_TRUE(spinUntil([&] { return widget_->openWithDialog() == nullptr; }));
    }
}

// The file is deleted and put back without another stage(): the tray has to follow the disk by
// itself both times.
TEST_F(MediaTrayWidgetTest, a_missing_file_is_said_and_offers_no_drag) {
    showFileTarget();
    const auto file = files_.write("clip.mp4", "bytes");
    tray_->stage(file);
    const auto texts = MediaTrayView::textsFor(file);
    ASSERT_FALSE(widget_->fileMissing());

    std::filesystem::remove(file);
    // The tray notices by itself, before anyone presses on it.
    ASSERT_TRUE(spinUntil([&] { return widget_->fileMissing(); }));
    EXPECT_EQ(gtk_label_get_text(caption()), texts.missingCaption);
    EXPECT_EQ(accessibleMismatch(widget_->gtkWidget(), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                 texts.missingCaption.c_str()),
              "");
    // These need the file itself, while copy-path needs just its name and stays available.
    for (const char* command : {"open", "show-in-folder", "copy"}) {
        EXPECT_FALSE(g_action_group_get_action_enabled(widget_->commands(), command)) << command;
    }
    EXPECT_TRUE(g_action_group_get_action_enabled(widget_->commands(), "copy-path"));

    // The whole gesture is made, with press, travel and release, so a drag that started late would
    // still reach the target and be counted.
    pressOnTray();
    spinFor(300ms);
    EXPECT_EQ(widget_->currentDrag(), nullptr);
    moveToTargetAndRelease();
    spinFor(200ms);
    EXPECT_EQ(received_.drops, 0);

    // Put back, it can be dragged again.
    files_.write("clip.mp4", "bytes");
    ASSERT_TRUE(spinUntil([&] { return !widget_->fileMissing(); }));
    EXPECT_EQ(gtk_label_get_text(caption()), MediaTrayView::captionFor(file));
    pressOnTray();
    EXPECT_TRUE(spinUntil([&] { return widget_->currentDrag() != nullptr; }));
    pointer({"mouseup", "1"});
    EXPECT_TRUE(spinUntil([&] { return widget_->currentDrag() == nullptr; }));
}

}  // namespace
}  // namespace quillora::gtk

// Order matters: the environment comes first, then the recorder, its desktop entry and the
// defaults, and GTK after them. root and box are locals that last until RUN_ALL_TESTS() has
// returned.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);

    // GIO reads these once, on first use: set them before anything starts it.
    const quillora::test::TemporaryDirectory root("quillora-tray");
    quillora::gtk::Sandbox box;
    box.root = root.path();
    box.openedLog = box.root / "opened.log";
    const auto home = box.root / "home", config = box.root / "config", data = box.root / "data";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CACHE_HOME", (box.root / "cache").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    const auto recorder = box.root / "record-uri";
    // Quoting "$1" keeps a path with spaces, such as my clip.mp4, in one piece, and %s prints a %
    // in it as it is.
    quillora::test::writeFile(
        recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + box.openedLog.string() + "'\n");
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    // video/mp4 serves Open, and inode/directory the fallback of Show in Folder.
    const std::string types[] = {"video/mp4", "text/plain", "application/octet-stream",
                                 "inode/directory"};
    std::string mimeTypes, defaults = "[Default Applications]\n";
    for (const auto& type : types) {
        // One pass builds both lists: mimeTypes becomes video/mp4;text/plain; and so on for the
        // desktop entry, while defaults gets one line per type that names the opener.
        mimeTypes += type + ";";
        defaults += type + "=quillora-test-opener.desktop\n";
    }
    // %u hands over a single item as $1, so a launch adds one line to the log.
    quillora::test::writeFile(data / "applications" / "quillora-test-opener.desktop",
                              "[Desktop Entry]\nType=Application\nName=Quillora Test Opener\n"
                              "Exec=" +
                                  recorder.string() + " %u\nMimeType=" + mimeTypes +
                                  "\nNoDisplay=true\n");
    quillora::test::writeFile(config / "mimeapps.list", defaults);
    quillora::gtk::sandbox = &box;

    // Reports a missing display by returning false, where gtk_init() would end the program before
    // this message could be printed.
    if (!gtk_init_check()) {
        fprintf(stderr, "these tests need a display: run them under xvfb-run\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}

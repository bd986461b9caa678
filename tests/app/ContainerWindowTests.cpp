// The container application's window, built by the real AppDelegate inside a
// real GtkApplication on an X display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "AppDelegate.h"
#include "support/Patience.h"

namespace quillora::app {
namespace {

// Spelt out byte by byte: the arrows are U+2192 (E2 86 92), one space either side.
constexpr char expectedNote[] =
    "The Quillora panel is installed.\n\n"
    "Open Final Cut Pro and choose Window \xE2\x86\x92 Extensions \xE2\x86\x92 Quillora.";

// Runs an application with `delegate` attached and calls `whenShown` once the
// delegate's window is mapped and laid out. Returns g_application_run's status;
// a window that never shows, or a run that never ends, fails the test.
int runApplication(AppDelegate& delegate, const std::function<void(GtkApplication*)>& whenShown) {
    auto application = GObjectPtr<GtkApplication>::adopt(
        gtk_application_new(QUILLORA_FCP_APP_ID, G_APPLICATION_DEFAULT_FLAGS));
    delegate.attach(application.get());

    struct RunState {
        AppDelegate* delegate;
        GtkApplication* application;
        const std::function<void(GtkApplication*)>* whenShown;
        guint poll = 0;
        guint deadline = 0;
        bool timedOut = false;
    } state{&delegate, application.get(), &whenShown};
    state.poll = g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<RunState*>(data);
            GtkWindow* window = s->delegate->window();
            if (!window || !gtk_widget_get_mapped(GTK_WIDGET(window))) return G_SOURCE_CONTINUE;
            GtkWidget* content = gtk_window_get_child(window);
            if (!content || gtk_widget_get_width(content) == 0) return G_SOURCE_CONTINUE;
            s->poll = 0;
            (*s->whenShown)(s->application);
            return G_SOURCE_REMOVE;
        },
        &state);
    state.deadline = g_timeout_add(
        static_cast<guint>(::quillora::test::kPatience.count()),
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<RunState*>(data);
            s->deadline = 0;
            s->timedOut = true;
            g_application_quit(G_APPLICATION(s->application));
            return G_SOURCE_REMOVE;
        },
        &state);

    const int status = g_application_run(G_APPLICATION(application.get()), 0, nullptr);
    EXPECT_FALSE(state.timedOut) << "the window was not shown and closed within 30 s";
    if (state.poll) g_source_remove(state.poll);
    if (state.deadline) g_source_remove(state.deadline);
    return status;
}

// Depth first, starting with the widget itself: returns the first label met, or null when the tree
// holds none.
GtkLabel* findLabel(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget)) return GTK_LABEL(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkLabel* label = findLabel(child)) return label;
    }
    return nullptr;
}

// A data folder with a stand-in panel entry that only writes down that it was
// started, in place before GLib first reads its folders (before main).
struct StandInPanel {
    std::filesystem::path dataHome;
    std::filesystem::path marker;
    static constexpr const char* desktopId = "quillora-test-panel.desktop";
};
const StandInPanel& standInPanel() {
    static const StandInPanel panel = [] {
        char folder[] = "/tmp/quillora-container-test.XXXXXX";
        StandInPanel made;
        if (!mkdtemp(folder)) return made;
        made.dataHome = folder;
        made.marker = made.dataHome / "launched";
        std::filesystem::create_directories(made.dataHome / "applications");
        std::ofstream(made.dataHome / "applications" / StandInPanel::desktopId)
            << "[Desktop Entry]\nType=Application\nName=Stand-in panel\n"
            << "Exec=sh -c \"echo launched >> " << made.marker.string() << "\"\n";
        setenv("XDG_DATA_HOME", folder, 1);
        return made;
    }();
    return panel;
}
[[maybe_unused]] const bool standInPanelReady = !standInPanel().dataHome.empty();

// Turns the main loop until `done` or 30 s pass; whether it is done.
bool iterateUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < limit)
        g_main_context_iteration(nullptr, FALSE);
    return done();
}

GtkButton* findButton(GtkWidget* widget) {
    if (GTK_IS_BUTTON(widget)) return GTK_BUTTON(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkButton* button = findButton(child)) return button;
    }
    return nullptr;
}

// The index must be below the line count, since the line is dereferenced unchecked. Pango gives
// start and length in bytes, so the three-byte arrows are copied whole. A wrapped line can keep
// the space it broke at; dropping it lets lines be joined with exactly one.
std::string lineText(PangoLayout* layout, int index) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, index);
    const char* text = pango_layout_get_text(layout);
    std::string result(text + line->start_index, static_cast<size_t>(line->length));
    while (!result.empty() && result.back() == ' ') result.pop_back();
    return result;
}

TEST(ContainerWindow, has_no_window_before_its_application_is_activated) {
    AppDelegate delegate;
    EXPECT_EQ(delegate.window(), nullptr);
}

TEST(ContainerWindow, shows_one_fixed_window_with_the_note_centred_and_wrapped) {
    AppDelegate delegate;
    const int status = runApplication(delegate, [&](GtkApplication* application) {
        GtkWindow* window = delegate.window();
        EXPECT_EQ(g_list_length(gtk_application_get_windows(application)), 1U);
        EXPECT_STREQ(gtk_window_get_title(window), "Quillora for Final Cut Pro");
        EXPECT_FALSE(gtk_window_get_resizable(window));
        EXPECT_TRUE(gtk_window_get_deletable(window));
        int defaultWidth = 0, defaultHeight = 0;
        gtk_window_get_default_size(window, &defaultWidth, &defaultHeight);
        EXPECT_EQ(defaultWidth, 460);
        EXPECT_EQ(defaultHeight, 200);

        GtkWidget* content = gtk_window_get_child(window);
        EXPECT_EQ(gtk_widget_get_width(content), 460);
        EXPECT_EQ(gtk_widget_get_height(content), 200);

        // Close and minimise buttons, whatever the desktop's own button layout.
        GtkWidget* titleBar = gtk_window_get_titlebar(window);
        ASSERT_TRUE(GTK_IS_HEADER_BAR(titleBar));
        const char* buttons = gtk_header_bar_get_decoration_layout(GTK_HEADER_BAR(titleBar));
        const std::string layout = buttons ? buttons : "";
        EXPECT_NE(layout.find("close"), std::string::npos) << layout;
        EXPECT_NE(layout.find("minimize"), std::string::npos) << layout;
        EXPECT_EQ(layout.find("maximize"), std::string::npos) << layout;

        GtkLabel* label = findLabel(content);
        ASSERT_NE(label, nullptr);
        const char* text = gtk_label_get_text(label);
        EXPECT_EQ(std::strlen(text), 99U);
        EXPECT_EQ(g_utf8_strlen(text, -1), 95);
        EXPECT_STREQ(text, expectedNote);
        EXPECT_EQ(gtk_label_get_justify(label), GTK_JUSTIFY_CENTER);
        EXPECT_TRUE(gtk_label_get_wrap(label));

        // The label sits in the middle of the content area, at most 380 wide.
        graphene_rect_t bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(label), content, &bounds));
        EXPECT_LE(bounds.size.width, 380.0F);
        EXPECT_NEAR(bounds.origin.x + bounds.size.width / 2, 230.0F, 1.0F);
        EXPECT_NEAR(bounds.origin.y + bounds.size.height / 2, 100.0F, 1.0F);

        // As laid out: the first sentence, an empty line, then the second
        // sentence, wrapped where needed, no line wider than 380.
        PangoLayout* pango = gtk_label_get_layout(label);
        ASSERT_GE(pango_layout_get_line_count(pango), 3);
        EXPECT_EQ(lineText(pango, 0), "The Quillora panel is installed.");
        EXPECT_EQ(lineText(pango, 1), "");
        std::string second;
        for (int i = 2; i < pango_layout_get_line_count(pango); ++i) {
            PangoRectangle ink, logical;
            pango_layout_line_get_pixel_extents(pango_layout_get_line_readonly(pango, i), &ink,
                                                &logical);
            EXPECT_LE(logical.width, 380) << "line " << i;
            second += (second.empty() ? "" : " ") + lineText(pango, i);
        }
        EXPECT_EQ(
            second,
            "Open Final Cut Pro and choose Window \xE2\x86\x92 Extensions \xE2\x86\x92 Quillora.");

        gtk_window_close(window);
    });
    EXPECT_EQ(status, 0);
}

TEST(ContainerWindow, second_activation_raises_the_same_window_and_closing_it_quits) {
    AppDelegate delegate;
    GtkWindow* first = nullptr;
    const int status = runApplication(delegate, [&](GtkApplication* application) {
        first = delegate.window();
        g_application_activate(G_APPLICATION(application));
        EXPECT_EQ(delegate.window(), first);
        EXPECT_EQ(g_list_length(gtk_application_get_windows(application)), 1U);
        // Something else still holds the application (as a pending remote call
        // would): only the delegate's last-window rule can end the run now.
        g_application_hold(G_APPLICATION(application));
        gtk_window_close(first);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(delegate.window(), first);
}

// On this desktop nothing else hosts the panel: the window's one button opens
// it by its desktop id, as a launcher would.
TEST(ContainerWindow, its_button_opens_the_panel_by_its_desktop_id) {
    ASSERT_FALSE(standInPanel().dataHome.empty());
    AppDelegate delegate(StandInPanel::desktopId);
    const int status = runApplication(delegate, [&](GtkApplication*) {
        GtkButton* button = findButton(gtk_window_get_child(delegate.window()));
        ASSERT_NE(button, nullptr);
        EXPECT_STREQ(gtk_button_get_label(button), "Open Quillora");
        EXPECT_EQ(gtk_window_get_default_widget(delegate.window()), GTK_WIDGET(button));
        g_signal_emit_by_name(button, "clicked");
        EXPECT_TRUE(iterateUntil([] { return std::filesystem::exists(standInPanel().marker); }))
            << "the panel's entry was not started";
        gtk_window_close(delegate.window());
    });
    EXPECT_EQ(status, 0);
    std::filesystem::remove_all(standInPanel().dataHome);
}

TEST(ContainerWindow, minimising_the_window_does_not_end_the_application) {
    AppDelegate delegate;
    bool ranOn = false;
    const int status = runApplication(delegate, [&](GtkApplication* application) {
        gtk_window_minimize(delegate.window());
        // Whatever the window manager does with it, the application runs on
        // with its one window until it is closed.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        iterateUntil([&] { return std::chrono::steady_clock::now() >= until; });
        EXPECT_EQ(g_list_length(gtk_application_get_windows(application)), 1U);
        ranOn = true;
        gtk_window_close(delegate.window());
    });
    EXPECT_TRUE(ranOn);
    EXPECT_EQ(status, 0);
}

TEST(ContainerWindow, icon_renders_at_menu_sizes) {
    for (int size : {16, 48, 256}) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GdkPixbuf) pixbuf =
            gdk_pixbuf_new_from_file_at_size(QUILLORA_ICON_SVG, size, size, &error);
        ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "no error");
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size);
        EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), size);
    }
}

}  // namespace
}  // namespace quillora::app

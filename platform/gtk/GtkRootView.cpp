#include "GtkRootView.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "GtkMediaTrayWidget.h"

G_BEGIN_DECLS
#define QUILLORA_TYPE_PANEL_LAYOUT (quillora_panel_layout_get_type())
G_DECLARE_FINAL_TYPE(QuilloraPanelLayout, quillora_panel_layout, QUILLORA, PANEL_LAYOUT, GtkWidget)
G_END_DECLS

struct _QuilloraPanelLayout {
    GtkWidget parent_instance;
    int firstWidth;
    int firstHeight;
    int stripHeight;
    GtkWidget* content;  // not owned: children belong to the widget tree
    GtkWidget* notice;   // between the content and the strip, once there is one
    GtkWidget* strip;
    GtkWidget* problem;   // in the content's place while it is visible
    GtkWidget* backdrop;  // the strip's place, under the strip, shown also while it is hidden
};

// The macro declares the init and class_init functions below as statics at global scope, so they
// have to stay outside the anonymous namespace and keep these names.
G_DEFINE_FINAL_TYPE(QuilloraPanelLayout, quillora_panel_layout, GTK_TYPE_WIDGET)

namespace {

void panelLayoutDispose(GObject* object) {
    auto* self = QUILLORA_PANEL_LAYOUT(object);
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(self)))
        gtk_widget_unparent(child);
    self->content = nullptr;
    self->notice = nullptr;
    self->strip = nullptr;
    self->problem = nullptr;
    self->backdrop = nullptr;
    G_OBJECT_CLASS(quillora_panel_layout_parent_class)->dispose(object);
}

// A missing or hidden child counts as 0 in both sizes, so callers can add up or compare the
// results without checking first.
void measureChild(GtkWidget* child, GtkOrientation orientation, int forSize, int* minimum,
                  int* natural) {
    *minimum = *natural = 0;
    if (child && gtk_widget_get_visible(child)) {
        gtk_widget_measure(child, orientation, forSize, minimum, natural, nullptr, nullptr);
    }
}

void panelLayoutMeasure(GtkWidget* widget, GtkOrientation orientation, int forSize, int* minimum,
                        int* natural, int* minimumBaseline, int* naturalBaseline) {
    auto* self = QUILLORA_PANEL_LAYOUT(widget);
    int contentMin = 0, contentNat = 0, stripMin = 0, stripNat = 0, noticeMin = 0, noticeNat = 0;
    if (orientation == GTK_ORIENTATION_HORIZONTAL) {
        measureChild(self->content, orientation, -1, &contentMin, &contentNat);
        int problemMin = 0, problemNat = 0;
        measureChild(self->problem, orientation, -1, &problemMin, &problemNat);
        contentMin = std::max(contentMin, problemMin);
        measureChild(self->strip, orientation, self->stripHeight, &stripMin, &stripNat);
        measureChild(self->notice, orientation, -1, &noticeMin, &noticeNat);
        *minimum = std::max({contentMin, stripMin, noticeMin});
        *natural = std::max(*minimum, self->firstWidth);
    } else {
        measureChild(self->content, orientation, forSize, &contentMin, &contentNat);
        int problemMin = 0, problemNat = 0;
        measureChild(self->problem, orientation, forSize, &problemMin, &problemNat);
        contentMin = std::max(contentMin, problemMin);
        measureChild(self->notice, orientation, forSize, &noticeMin, &noticeNat);
        // The strip is as high as it is told, whatever the tray would like.
        *minimum = contentMin + noticeMin + self->stripHeight;
        *natural = std::max(*minimum, self->firstHeight);
    }
    *minimumBaseline = *naturalBaseline = -1;
}

void allocateChild(GtkWidget* child, int x, int y, int width, int height) {
    if (!child || !gtk_widget_get_visible(child)) return;
    // GTK wants every child measured before it is allocated.
    int minimum = 0, natural = 0;
    gtk_widget_measure(child, GTK_ORIENTATION_VERTICAL, width, &minimum, &natural, nullptr,
                       nullptr);
    gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, height, &minimum, &natural, nullptr,
                       nullptr);
    GtkAllocation allocation{x, y, width, height};
    gtk_widget_size_allocate(child, &allocation, -1);
}

void panelLayoutSizeAllocate(GtkWidget* widget, int width, int height, int) {
    auto* self = QUILLORA_PANEL_LAYOUT(widget);
    const int strip = std::min(self->stripHeight, height);
    int notice = 0;
    if (self->notice && gtk_widget_get_visible(self->notice)) {
        int minimum = 0;
        gtk_widget_measure(self->notice, GTK_ORIENTATION_VERTICAL, width, &minimum, &notice,
                           nullptr, nullptr);
        notice = std::min(notice, height - strip);
    }
    allocateChild(self->content, 0, 0, width, height - strip - notice);
    allocateChild(self->problem, 0, 0, width, height - strip - notice);
    allocateChild(self->notice, 0, height - strip - notice, width, notice);
    allocateChild(self->backdrop, 0, height - strip, width, strip);
    allocateChild(self->strip, 0, height - strip, width, strip);
}

}  // namespace

// One step along the panel's focus chain in `direction`, from the child that
// has the focus, or from the start: the child that took it, if any. The web
// view is focused itself, never moved through: WebKitGTK's view holds a hidden
// text view that GTK's own focus move would land on, and the page has already
// had its turn with the key.
static GtkWidget* panelLayoutMoveFocus(QuilloraPanelLayout* self, GtkDirectionType direction) {
    const bool backward =
        direction == GTK_DIR_TAB_BACKWARD || direction == GTK_DIR_UP || direction == GTK_DIR_LEFT;
    std::vector<GtkWidget*> children;
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(self)); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (gtk_widget_get_visible(child)) children.push_back(child);
    }
    if (backward) std::reverse(children.begin(), children.end());
    auto next = children.begin();
    if (GtkWidget* focused = gtk_widget_get_focus_child(GTK_WIDGET(self))) {
        const auto at = std::find(children.begin(), children.end(), focused);
        if (at != children.end()) {
            if (focused != self->content && gtk_widget_child_focus(focused, direction))
                return focused;
            next = at + 1;
        }
    }
    for (; next != children.end(); ++next) {
        GtkWidget* child = *next;
        if (child == self->content) {
            // WebKit's view says it is not focusable, yet takes the focus.
            if (gtk_widget_get_sensitive(child) && gtk_widget_grab_focus(child)) return child;
            continue;
        }
        if (gtk_widget_child_focus(child, direction)) return child;
    }
    return nullptr;
}

static gboolean panelLayoutFocus(GtkWidget* widget, GtkDirectionType direction) {
    return panelLayoutMoveFocus(QUILLORA_PANEL_LAYOUT(widget), direction) != nullptr;
}

static void quillora_panel_layout_class_init(QuilloraPanelLayoutClass* klass) {
    GTK_WIDGET_CLASS(klass)->focus = panelLayoutFocus;
    G_OBJECT_CLASS(klass)->dispose = panelLayoutDispose;
    GTK_WIDGET_CLASS(klass)->measure = panelLayoutMeasure;
    GTK_WIDGET_CLASS(klass)->size_allocate = panelLayoutSizeAllocate;
}

static void quillora_panel_layout_init(QuilloraPanelLayout* self) {
    self->firstWidth = 0;
    self->firstHeight = 0;
    self->stripHeight = 0;
    self->content = nullptr;
    self->notice = nullptr;
    self->strip = nullptr;
    self->problem = nullptr;
    self->backdrop = nullptr;
}

namespace quillora::gtk {

namespace {

constexpr std::string_view kNoticeStyle =
    ".quillora-notice { padding: 6px 12px; border-top: 1px solid alpha(currentColor, 0.15); }\n";

}  // namespace

GtkRootView::GtkRootView(int width, int height)
    : widget_(GObjectPtr<GtkWidget>::adopt(
          GTK_WIDGET(g_object_ref_sink(g_object_new(QUILLORA_TYPE_PANEL_LAYOUT, nullptr))))) {
    auto* layout = QUILLORA_PANEL_LAYOUT(widget_.get());
    layout->firstWidth = width;
    layout->firstHeight = height;
    // Tab and Shift+Tab into the page, from the panel's other widgets.
    keys_ = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys_, GTK_PHASE_CAPTURE);
    keyPressed_ = connect(keys_, "key-pressed", onKeyPressed, this);
    gtk_widget_add_controller(widget_.get(), keys_);
}

gboolean GtkRootView::onKeyPressed(GtkEventControllerKey* controller, guint keyval, guint,
                                   GdkModifierType state, GtkRootView* self) {
    auto* layout = QUILLORA_PANEL_LAYOUT(self->widget_.get());
    const bool tab =
        keyval == GDK_KEY_Tab || keyval == GDK_KEY_KP_Tab || keyval == GDK_KEY_ISO_Left_Tab;
    if (!tab || (state & (GDK_ALT_MASK | GDK_SUPER_MASK)) || !layout->content) return FALSE;
    // Inside the page the page has the key first. A Tab it lets go (past its
    // last element) WebKit hands back to the window, which moves the focus on
    // through panelLayoutFocus; the same key then comes by here once more and
    // must not move it again.
    const guint32 time =
        gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(controller));
    if (gtk_widget_get_focus_child(self->widget_.get()) == layout->content) {
        self->pageTabTime_ = time;
        return FALSE;
    }
    if (self->pageTabTime_ && *self->pageTabTime_ == time) return TRUE;
    // Ctrl+Tab is the window's own, and reaches the page through panelLayoutFocus.
    if (state & GDK_CONTROL_MASK) return FALSE;
    const GtkDirectionType direction = (keyval == GDK_KEY_ISO_Left_Tab || (state & GDK_SHIFT_MASK))
                                           ? GTK_DIR_TAB_BACKWARD
                                           : GTK_DIR_TAB_FORWARD;
    GtkWidget* taker = panelLayoutMoveFocus(layout, direction);
    if (!taker) {
        // Around the end, as the window wraps.
        if (GtkRoot* root = gtk_widget_get_root(self->widget_.get()))
            gtk_root_set_focus(root, nullptr);
        taker = panelLayoutMoveFocus(layout, direction);
    }
    // Into the page, the same key puts its focus on its first element, or on
    // its last one for Shift+Tab, as a Tab on a page with nothing focused does.
    if (taker == layout->content) gtk_event_controller_key_forward(controller, layout->content);
    return taker != nullptr;
}

GtkRootView::~GtkRootView() {
    gtk_widget_remove_controller(widget_.get(), keys_);
    // Taken out of its window, the widget's last reference is ours: it goes,
    // and its children with it.
    if (GtkWidget* parent = gtk_widget_get_parent(widget_.get()); parent && GTK_IS_WINDOW(parent)) {
        gtk_window_set_child(GTK_WINDOW(parent), nullptr);
    }
}

int GtkRootView::width() const {
    // GTK reports 0 before the first allocation, which is what selects the fallback.
    const int allocated = gtk_widget_get_width(widget_.get());
    return allocated > 0 ? allocated : QUILLORA_PANEL_LAYOUT(widget_.get())->firstWidth;
}

int GtkRootView::height() const {
    const int allocated = gtk_widget_get_height(widget_.get());
    return allocated > 0 ? allocated : QUILLORA_PANEL_LAYOUT(widget_.get())->firstHeight;
}

void GtkRootView::addPanelSubviews(WebView& webView, MediaTrayWidget& tray, int trayHeight) {
    auto* layout = QUILLORA_PANEL_LAYOUT(widget_.get());
    GtkWidget* content = gtkWidgetOf(webView);
    GtkWidget* strip = gtkWidgetOf(tray);
    layout->stripHeight = trayHeight;
    // Before the first import the strip's place shows the tray's colour, not
    // the window's: nothing light under a dark page. Nothing for assistive
    // technology or the pointer.
    if (auto* gtkTray = dynamic_cast<GtkMediaTrayWidget*>(&tray)) {
        GtkWidget* backdrop = GTK_WIDGET(g_object_new(GTK_TYPE_BOX, "accessible-role",
                                                      GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr));
        gtk_widget_set_can_target(backdrop, FALSE);
        gtk_widget_set_can_focus(backdrop, FALSE);
        gtkTray->styleStrip(backdrop);
        gtk_widget_set_parent(backdrop, widget_.get());
        layout->backdrop = backdrop;
    }
    // Added in this order, the tray is drawn above the web view.
    if (content) {
        gtk_widget_set_parent(content, widget_.get());
        layout->content = content;
    }
    if (strip) {
        gtk_widget_set_parent(strip, widget_.get());
        layout->strip = strip;
    }
    gtk_widget_queue_resize(widget_.get());
}

// The first call builds the bar; later calls replace its text, so the latest notice is the one
// shown.
void GtkRootView::showNotice(const std::string& text) {
    auto* layout = QUILLORA_PANEL_LAYOUT(widget_.get());
    if (!layout->notice) {
        // An alert: screen readers announce it as it appears.
        GtkWidget* bar = GTK_WIDGET(
            g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_HORIZONTAL, "spacing", 8,
                         "accessible-role", GTK_ACCESSIBLE_ROLE_ALERT, nullptr));
        gtk_widget_add_css_class(bar, "quillora-notice");
        noticeStyle_ = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_data(noticeStyle_.get(), kNoticeStyle.data(),
                                        static_cast<gssize>(kNoticeStyle.size()));
        // A provider added to one widget's style context styles that widget alone, not its
        // children or other windows.
        gtk_style_context_add_provider(gtk_widget_get_style_context(bar),
                                       GTK_STYLE_PROVIDER(noticeStyle_.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning-symbolic");
        // Keeps the icon level with the first line when the text wraps.
        gtk_widget_set_valign(icon, GTK_ALIGN_START);
        gtk_box_append(GTK_BOX(bar), icon);
        noticeLabel_ = gtk_label_new(nullptr);
        // Without wrapping, the whole text on one line would become the label's minimum width and
        // widen the panel's minimum with it.
        gtk_label_set_wrap(GTK_LABEL(noticeLabel_), TRUE);
        gtk_label_set_xalign(GTK_LABEL(noticeLabel_), 0.0f);
        gtk_label_set_selectable(GTK_LABEL(noticeLabel_), FALSE);
        gtk_widget_set_hexpand(noticeLabel_, TRUE);
        gtk_box_append(GTK_BOX(bar), noticeLabel_);
        // Drawn after the content, before the strip.
        gtk_widget_insert_before(bar, widget_.get(), layout->strip);
        layout->notice = bar;
    }
    // Set as plain text, so characters such as < and & appear as they are.
    gtk_label_set_text(GTK_LABEL(noticeLabel_), text.c_str());
    gtk_widget_queue_resize(widget_.get());
}

GtkWidget* GtkRootView::noticeLabel() const { return noticeLabel_; }

void GtkRootView::showPageProblem(const std::string& text, const std::string& buttonTitle,
                                  std::function<void()> onButton) {
    auto* layout = QUILLORA_PANEL_LAYOUT(widget_.get());
    pageProblemAction_ = std::move(onButton);
    if (!layout->problem) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
        gtk_widget_set_margin_start(box, 24);
        gtk_widget_set_margin_end(box, 24);
        problemLabel_ = gtk_label_new(nullptr);
        gtk_label_set_wrap(GTK_LABEL(problemLabel_), TRUE);
        gtk_label_set_justify(GTK_LABEL(problemLabel_), GTK_JUSTIFY_CENTER);
        gtk_label_set_max_width_chars(GTK_LABEL(problemLabel_), 40);
        gtk_box_append(GTK_BOX(box), problemLabel_);
        problemButton_ = gtk_button_new();
        gtk_widget_set_halign(problemButton_, GTK_ALIGN_CENTER);
        gtk_widget_add_css_class(problemButton_, "suggested-action");
        problemClicked_ = connect(
            problemButton_, "clicked",
            +[](GtkButton*, GtkRootView* self) {
                // The action may hide this very button.
                auto action = self->pageProblemAction_;
                if (action) action();
            },
            this);
        gtk_box_append(GTK_BOX(box), problemButton_);
        gtk_widget_set_parent(box, widget_.get());
        layout->problem = box;
    }
    gtk_label_set_text(GTK_LABEL(problemLabel_), text.c_str());
    gtk_button_set_label(GTK_BUTTON(problemButton_), buttonTitle.c_str());
    if (layout->content) gtk_widget_set_visible(layout->content, FALSE);
    gtk_widget_set_visible(layout->problem, TRUE);
    gtk_widget_grab_focus(problemButton_);
    gtk_widget_queue_resize(widget_.get());
}

void GtkRootView::hidePageProblem() {
    auto* layout = QUILLORA_PANEL_LAYOUT(widget_.get());
    if (!layout->problem || !gtk_widget_get_visible(layout->problem)) return;
    gtk_widget_set_visible(layout->problem, FALSE);
    if (layout->content) gtk_widget_set_visible(layout->content, TRUE);
    gtk_widget_queue_resize(widget_.get());
}

GtkWidget* GtkRootView::pageProblemButton() const {
    auto* layout = QUILLORA_PANEL_LAYOUT(widget_.get());
    return layout->problem && gtk_widget_get_visible(layout->problem) ? problemButton_ : nullptr;
}

}  // namespace quillora::gtk

#pragma once

#include <gtk/gtk.h>

namespace quillora::gtk {

// Implemented by every toolkit object that the core holds through a platform
// interface (web view, tray widget, root view), so other back-end code can reach
// the GtkWidget behind it.
class HasGtkWidget {
  public:
    virtual ~HasGtkWidget() = default;
    virtual GtkWidget* gtkWidget() const = 0;
};

template <typename Interface>
GtkWidget* gtkWidgetOf(const Interface& object) {
    auto* owner = dynamic_cast<const HasGtkWidget*>(&object);
    return owner ? owner->gtkWidget() : nullptr;
}

}  // namespace quillora::gtk

#pragma once

#include <gtk/gtk.h>

namespace quillora::app {

// Centres the window on its monitor when it is first shown: horizontally
// centred, a little above the vertical centre. Only X11 lets an application
// place its own window; elsewhere the compositor decides and this does nothing.
void centreWhenFirstShown(GtkWindow* window);

}  // namespace quillora::app

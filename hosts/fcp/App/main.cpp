#include <gtk/gtk.h>

#include "AppDelegate.h"
#include "GLibPtr.h"

namespace {
// The application object does not own its delegate; this keeps it for the
// whole life of the process.
quillora::app::AppDelegate delegate;
}  // namespace

int main(int argc, char** argv) {
    auto application = quillora::gtk::GObjectPtr<GtkApplication>::adopt(
        gtk_application_new(QUILLORA_FCP_APP_ID, G_APPLICATION_DEFAULT_FLAGS));
    delegate.attach(application.get());
    // The window's icon comes from the installed icon theme, named by the id.
    gtk_window_set_default_icon_name(QUILLORA_FCP_APP_ID);
    return g_application_run(G_APPLICATION(application.get()), argc, argv);
}

#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

// Plays the user in GTK's own file chooser dialog (what GtkFileChooserNative
// shows when no portal is around).
namespace quillora::e2e {

// The visible file chooser dialog, once one is shown; null after the wait.
GtkWidget* waitForFileChooserDialog();
// Cancels every chooser still open, so one failed test does not leave a modal
// dialog to the next.
void closeFileChooserDialogs();
// Opens `folder` and selects `fileName` in it, as a click would.
bool selectInFileChooser(GtkWidget* dialog, const std::filesystem::path& folder,
                         const std::string& fileName);
// Clicks the button of `response` (GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL)
// and waits until the dialog has gone.
bool respondToFileChooser(GtkWidget* dialog, int response);

}  // namespace quillora::e2e

#include <gtk/gtk.h>

#include <cstdio>
#include <string_view>

#include "AppDelegate.h"
#include "GLibPtr.h"

namespace {
// The application object does not own its delegate; this keeps it for the
// whole life of the process.
quillora::app::AppDelegate delegate;

constexpr const char* kUsage =
    "Usage: QuilloraFCP [FILE...]\n"
    "Shows that the Quillora panel is installed and how to open it in Final Cut Pro.\n"
    "QuilloraFCP opens no files: files given are ignored.\n"
    "\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
    // An application started with files it does not open (a desktop or a file
    // manager may pass some), or with options it does not know, starts as
    // usual and ignores them; only these two are answered.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") break;
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument == "--version") {
            std::printf("QuilloraFCP %s\n", QUILLORA_FCP_VERSION);
            return 0;
        }
    }
    auto application = quillora::GObjectPtr<GtkApplication>::adopt(
        gtk_application_new(QUILLORA_FCP_APP_ID, G_APPLICATION_DEFAULT_FLAGS));
    delegate.attach(application.get());
    // The window's icon comes from the installed icon theme, named by the id.
    gtk_window_set_default_icon_name(QUILLORA_FCP_APP_ID);
    // The rest of the command line is not the application's to read.
    return g_application_run(G_APPLICATION(application.get()), 1, argv);
}

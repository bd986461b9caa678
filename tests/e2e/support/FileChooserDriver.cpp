/*
 * Operates GTK's file chooser through its widgets: it finds the visible dialog among the
 * toplevels, selects a row in its tree view and clicks a response button. A test waits for the
 * dialog, selects a file in it and then responds, passing on the pointer the wait returned. The
 * waits run the main loop through runMainLoopUntil(), so GTK can load folders and close dialogs
 * meanwhile.
 */
#include "FileChooserDriver.h"

#include <chrono>
#include <optional>

#include "PanelHarness.h"

namespace quillora::e2e {

namespace {

GtkWidget* visibleChooserDialog() {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        // The model hands out a new reference, which g_autoptr drops on leaving the scope; the
        // caller gets a borrowed pointer, valid only while the dialog exists.
        g_autoptr(GtkWidget) window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window)) return window;
    }
    return nullptr;
}

// GTK 4.8's chooser lists the folder in a tree view.
GtkTreeView* fileList(GtkWidget* widget) {
    // Drawable means visible and mapped, so a tree view on a hidden page of the dialog is passed
    // over.
    if (GTK_IS_TREE_VIEW(widget) && gtk_widget_is_drawable(widget)) return GTK_TREE_VIEW(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkTreeView* found = fileList(child)) return found;
    }
    return nullptr;
}

bool selectRow(GtkTreeView* list, const std::string& fileName) {
    GtkTreeModel* model = gtk_tree_view_get_model(list);
    // The column is found by its type, so the code does not depend on the order of the chooser's
    // columns.
    int fileColumn = -1;
    for (int column = 0; column < gtk_tree_model_get_n_columns(model); ++column) {
        if (g_type_is_a(gtk_tree_model_get_column_type(model, column), G_TYPE_FILE))
            fileColumn = column;
    }
    if (fileColumn < 0) return false;
    GtkTreeIter row;
    for (bool more = gtk_tree_model_get_iter_first(model, &row); more;
         more = gtk_tree_model_iter_next(model, &row)) {
        g_autoptr(GFile) file = nullptr;
        gtk_tree_model_get(model, &row, fileColumn, &file, -1);
        // Rows without a file give a null name and are skipped.
        g_autofree gchar* name = file ? g_file_get_basename(file) : nullptr;
        if (name && fileName == name) {
            GtkTreeSelection* selection = gtk_tree_view_get_selection(list);
            gtk_tree_selection_unselect_all(selection);
            gtk_tree_selection_select_iter(selection, &row);
            return true;
        }
    }
    return false;
}

}  // namespace

void closeFileChooserDialogs() {
    // Each pass must take its dialog away, or the loop would find it again: one without a cancel
    // button, or still visible after the click, is destroyed.
    while (GtkWidget* dialog = visibleChooserDialog()) {
        if (!respondToFileChooser(dialog, GTK_RESPONSE_CANCEL))
            gtk_window_destroy(GTK_WINDOW(dialog));
    }
}

GtkWidget* waitForFileChooserDialog() {
    GtkWidget* dialog = nullptr;
    runMainLoopUntil([&] { return (dialog = visibleChooserDialog()) != nullptr; });
    return dialog;
}

bool selectInFileChooser(GtkWidget* dialog, const std::filesystem::path& folder,
                         const std::string& fileName) {
    g_autoptr(GFile) location = g_file_new_for_path(folder.c_str());
    if (!gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), location, nullptr)) {
        return false;
    }
    auto chosen = [&] {
        g_autoptr(GFile) file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        g_autofree gchar* name = file ? g_file_get_basename(file) : nullptr;
        return name && fileName == name;
    };
    // The folder loads in steps, and the chooser may drop a selection made
    // while it does: select until the choice has held for a moment.
    std::optional<std::chrono::steady_clock::time_point> heldSince;
    // The hold must be unbroken. Chosen at 0 ms, lost at 150 and chosen again at 160, the file
    // counts as selected only after 360 ms.
    return runMainLoopUntil([&] {
        if (!chosen()) {
            heldSince.reset();
            GtkTreeView* list = fileList(dialog);
            if (list && gtk_tree_view_get_model(list)) selectRow(list, fileName);
            return false;
        }
        if (!heldSince) heldSince = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - *heldSince > 200ms;
    });
}

bool respondToFileChooser(GtkWidget* dialog, int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (!button) return false;
    // Held until it has gone, so the next wait cannot find this dialog again.
    g_autoptr(GtkWidget) answered = GTK_WIDGET(g_object_ref(dialog));
    g_signal_emit_by_name(button, "clicked");
    return runMainLoopUntil([&] { return !gtk_widget_get_visible(answered); });
}

}  // namespace quillora::e2e

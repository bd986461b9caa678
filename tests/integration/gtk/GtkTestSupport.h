#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/Patience.h"
#include "support/TemporaryDirectory.h"

namespace quillora::gtk::test {

using namespace std::chrono_literals;

// Runs the default main context until `done` holds or `limit` passes; returns
// whether it holds. The limit only keeps a broken test from hanging.
bool spinUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = ::quillora::test::kPatience);
void spinFor(std::chrono::milliseconds duration);

// Runs a program to its end while the main loop keeps turning, so this process
// can answer the X server (and drag partners) meanwhile. Returns its exit status,
// or -1 when it could not be started.
int runWhileSpinning(const std::vector<std::string>& argv);

// xdotool, found on PATH; the test fails when it is missing.
std::string xdotool();

// An undecorated toplevel holding `child`, shown and mapped.
GtkWindow* showWindow(GtkWidget* child, int width, int height, const char* title);
// The window's X id, for xdotool.
unsigned long xidOf(GtkWindow* window);
// Moves the window's top-left corner to (x, y) on the root window.
void moveWindow(GtkWindow* window, int x, int y);

using ::quillora::test::readFile;
using ::quillora::test::TemporaryDirectory;
using ::quillora::test::writeFile;

}  // namespace quillora::gtk::test

#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillora::gtk::test {

using namespace std::chrono_literals;

// Runs the default main context until `done` holds or `limit` passes; returns
// whether it holds. The limit only keeps a broken test from hanging.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);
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

// A fresh directory, removed with its contents when the object goes.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to `name` inside the directory and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& content = "x") const;

  private:
    std::filesystem::path path_;
};

}  // namespace quillora::gtk::test

#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace quillora::e2e {

// Times of the window's frames, from its frame clock's tick callback: a main
// loop held by a call never gets to them.
class FrameTimes {
  public:
    explicit FrameTimes(GtkWidget* widget) : widget_(widget) {
        id_ = gtk_widget_add_tick_callback(widget_, onTick, this, nullptr);
    }
    ~FrameTimes() { gtk_widget_remove_tick_callback(widget_, id_); }
    FrameTimes(const FrameTimes&) = delete;
    FrameTimes& operator=(const FrameTimes&) = delete;

    std::size_t count() const { return times_.size(); }
    // The longest time between two frames, or from the last one to now.
    std::chrono::milliseconds longestGap() const {
        std::int64_t longest = 0;
        for (std::size_t i = 1; i < times_.size(); ++i)
            longest = std::max(longest, times_[i] - times_[i - 1]);
        if (!times_.empty()) longest = std::max(longest, g_get_monotonic_time() - times_.back());
        return std::chrono::milliseconds(longest / 1000);
    }

  private:
    static gboolean onTick(GtkWidget*, GdkFrameClock*, gpointer self) {
        static_cast<FrameTimes*>(self)->times_.push_back(g_get_monotonic_time());
        return G_SOURCE_CONTINUE;
    }

    GtkWidget* widget_;
    guint id_ = 0;
    std::vector<std::int64_t> times_;
};

}  // namespace quillora::e2e

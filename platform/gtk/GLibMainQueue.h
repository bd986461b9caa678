#pragma once

#include <functional>
#include <thread>

#include "quillora/platform/MainQueue.h"

namespace quillora::gtk {

// Jobs run on GLib's default main context, one idle source each. Sources of one
// priority are dispatched in the order they were attached, so jobs keep the
// order in which they were posted.
class GLibMainQueue final : public MainQueue {
  public:
    // Construct on the thread that runs the default main context.
    GLibMainQueue();

    void post(std::function<void()> job) override;
    // At G_PRIORITY_DEFAULT_IDLE, below GDK's redraw priority.
    void postIdle(std::function<void()> job) override;
    // The thread that owns the default context while the loop runs; before
    // and after the loop, the thread that constructed the queue.
    bool isMainThread() const override;

  private:
    std::thread::id mainThread_;
};

}  // namespace quillora::gtk

#pragma once

#include <functional>

namespace quillora {

// The one way back to the UI thread. `post` may be called from any thread; the
// job always runs later, on the main thread, in the order it was posted.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    virtual void post(std::function<void()> job) = 0;
    virtual bool isMainThread() const = 0;
};

}  // namespace quillora

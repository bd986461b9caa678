#pragma once

#include <functional>

namespace quillora {

// The one way back to the UI thread. `post` may be called from any thread; the
// job always runs later, on the main thread, in the order it was posted.
class MainQueue {
  public:
    virtual ~MainQueue() = default;
    virtual void post(std::function<void()> job) = 0;
    // Like `post`, but only once input and drawing have had their turn: for a
    // long piece of work split into steps that each post the next.
    virtual void postIdle(std::function<void()> job) { post(std::move(job)); }
    virtual bool isMainThread() const = 0;
};

}  // namespace quillora

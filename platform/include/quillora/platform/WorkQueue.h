#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quillora {

// Work that must not hold the UI thread (a keyring that does not answer, a
// large file being written). Jobs run one at a time, in the order they were
// posted, off the main thread; `post` may be called from any thread.
class WorkQueue {
  public:
    virtual ~WorkQueue() = default;
    virtual void post(std::function<void()> job) = 0;
};

// One thread of its own. Going away never waits: jobs not yet started are
// dropped, and one that is running finishes on its own.
class ThreadWorkQueue final : public WorkQueue {
  public:
    explicit ThreadWorkQueue(std::string name);
    ~ThreadWorkQueue() override;
    ThreadWorkQueue(const ThreadWorkQueue&) = delete;
    ThreadWorkQueue& operator=(const ThreadWorkQueue&) = delete;

    void post(std::function<void()> job) override;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quillora

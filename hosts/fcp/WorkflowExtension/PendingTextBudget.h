#pragma once

#include <cstddef>

namespace quillora {

// Base64 text held by pending imports and uploads in flight, in bytes, against
// the most they may hold together. Shared by both; main thread only.
class PendingTextBudget {
  public:
    explicit PendingTextBudget(std::size_t limit) : limit_(limit) {}

    // Whether as much is held as may be: a message that comes now is refused.
    bool full() const { return held_ >= limit_; }
    std::size_t held() const { return held_; }
    void hold(std::size_t bytes) { held_ += bytes; }
    void release(std::size_t bytes) { held_ -= bytes; }

  private:
    const std::size_t limit_;
    std::size_t held_ = 0;
};

}  // namespace quillora

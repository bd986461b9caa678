#pragma once

// An HTTP session between the panel and the real one that notes each request's
// progress time-out and may cut it short, so that a stalled transfer ends
// within a test's patience without touching the production value.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quillora/platform/HttpSession.h"

namespace quillora::test {

class TimeoutCappingSession final : public HttpSession {
  public:
    TimeoutCappingSession(std::shared_ptr<HttpSession> inner,
                          std::optional<std::chrono::seconds> cap)
        : inner_(std::move(inner)), cap_(cap) {}

    void start(HttpRequest request, std::function<void(HttpOutcome)> completion) override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(request.progressTimeout);
        }
        {
            std::lock_guard lock(mutex_);
            if (cap_ && request.progressTimeout > *cap_) request.progressTimeout = *cap_;
        }
        inner_->start(std::move(request), std::move(completion));
    }

    // The cap for requests started from now on; none leaves their own time-out.
    void setCap(std::optional<std::chrono::seconds> cap) {
        std::lock_guard lock(mutex_);
        cap_ = cap;
    }

    // The time-outs the controller asked for, in the order of the requests.
    std::vector<std::chrono::seconds> askedTimeouts() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    std::shared_ptr<HttpSession> inner_;
    std::optional<std::chrono::seconds> cap_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::seconds> asked_;
};

}  // namespace quillora::test

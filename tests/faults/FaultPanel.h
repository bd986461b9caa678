#pragma once

// The loaded panel over the real libcurl session, as in PanelOverHttps.h, with a
// layer between them that notes each request's progress time-out and may cut
// it short, so that a stalled transfer ends within a test's patience without
// touching the production value.

#include <mutex>

#include "PanelOverHttps.h"

namespace quillora::test {

using Controller = WorkflowExtensionViewController;
using nlohmann::json;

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
        if (cap_ && request.progressTimeout > *cap_) request.progressTimeout = *cap_;
        inner_->start(std::move(request), std::move(completion));
    }

    // The time-outs the controller asked for, in the order of the requests.
    std::vector<std::chrono::seconds> askedTimeouts() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    std::shared_ptr<HttpSession> inner_;
    const std::optional<std::chrono::seconds> cap_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::seconds> asked_;
};

// The HTTPS panel with the cap between it and the real session.
class FaultPanel : public HttpsPanel {
  public:
    FaultPanel(CurlHttpSession::Options options, std::optional<std::chrono::seconds> timeoutCap)
        : FaultPanel(std::make_shared<TimeoutCappingSession>(
              std::make_shared<CurlHttpSession>(std::move(options)), timeoutCap)) {}

    std::shared_ptr<TimeoutCappingSession> capping;

  private:
    explicit FaultPanel(std::shared_ptr<TimeoutCappingSession> cap)
        : HttpsPanel(cap), capping(std::move(cap)) {}
};

class FaultOverHttpsTest : public PanelOverHttpsTest {
  protected:
    std::unique_ptr<FaultPanel> faultPanel(std::vector<std::string> resolve,
                                           std::optional<std::chrono::seconds> timeoutCap = {}) {
        return std::make_unique<FaultPanel>(
            CurlHttpSession::Options{caFile_.string(), std::move(resolve)}, timeoutCap);
    }
};

}  // namespace quillora::test

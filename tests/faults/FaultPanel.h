#pragma once

// The loaded panel over the real libcurl session, as in PanelOverHttps.h, with a
// TimeoutCappingSession between them.

#include "PanelOverHttps.h"
#include "support/TimeoutCappingSession.h"

namespace quillora::test {

using Controller = WorkflowExtensionViewController;
using nlohmann::json;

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

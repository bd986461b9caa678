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

// The three arguments of an auth acknowledgement, or none when the script is not one.
inline std::optional<json> authAckArguments(const std::string& script) {
    const std::string prefix = "window.__quilloraAuthAck && window.__quilloraAuthAck.apply(null, ";
    if (!script.starts_with(prefix) || !script.ends_with(")")) return std::nullopt;
    auto arguments = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1),
                                 nullptr, false);
    if (!arguments.is_array() || arguments.size() != 3) return std::nullopt;
    return arguments;
}

// The id, ok and status of an upload acknowledgement, or none when the script is not one.
struct UploadAck {
    std::string id;
    bool ok;
    long status;
};
inline std::optional<UploadAck> uploadAckOf(const std::string& script) {
    const std::string prefix = "window.__quilloraUploadAck && window.__quilloraUploadAck('";
    if (!script.starts_with(prefix) || !script.ends_with(")")) return std::nullopt;
    const auto quote = script.find('\'', prefix.size());
    if (quote == std::string::npos) return std::nullopt;
    UploadAck ack{script.substr(prefix.size(), quote - prefix.size()), false, 0};
    const std::string rest = script.substr(quote + 1);  // ", true, 201)"
    if (rest.starts_with(", true, ")) {
        ack.ok = true;
    } else if (!rest.starts_with(", false, ")) {
        return std::nullopt;
    }
    ack.status = std::stol(rest.substr(rest.find(',', 2) + 1));
    return ack;
}

inline json uploadMessage(const std::string& id, const std::string& url, const std::string& bytes) {
    return {{"type", "upload-put"},
            {"ackId", id},
            {"url", url},
            {"contentType", "video/mp4"},
            {"base64", base64Encode(bytes)}};
}

inline std::string sessionRecord(const std::string& refreshToken, const std::string& endpoint,
                                 const std::string& clientId = "panel") {
    return json{{"refreshToken", refreshToken}, {"tokenEndpoint", endpoint}, {"clientId", clientId}}
        .dump();
}

}  // namespace quillora::test

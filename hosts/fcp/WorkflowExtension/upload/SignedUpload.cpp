#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "WorkflowExtension/bridge/AckId.h"
#include "quillora/platform/Base64.h"
#include "WorkflowExtension/bridge/HttpsURL.h"

namespace quillora {
namespace {

constexpr std::chrono::seconds kUploadProgressTimeout{180};

// The request body decoded from the page's Base64 text while it is sent: beyond
// the text itself only the session's transfer buffer is held.
class Base64Body final : public RequestBody {
public:
    explicit Base64Body(std::string text) : text_(std::move(text)), decoder_(text_) {}
    std::uint64_t size() const override { return decoder_.decodedSize(); }
    std::size_t read(std::span<char> out) override { return decoder_.read(out); }
    bool rewind() override {
        decoder_.rewind();
        return true;
    }

private:
    const std::string text_;
    Base64StreamDecoder decoder_;
};

}  // namespace

std::optional<std::string> WorkflowExtensionViewController::safeUploadURL(std::string_view text,
                                                                          const Settings& settings) {
    auto url = parseHttpsURL(text);
    if (!url || url->hasUserInfo()) return std::nullopt;
    const auto& host = url->host;
    const auto& apex = settings.vendorApexHost;
    const bool belowApex = host.size() > apex.size() + 1 && host.ends_with(apex) &&
                           host[host.size() - apex.size() - 1] == '.';
    if (host != apex && !belowApex && host != settings.uploadStorageHost) return std::nullopt;
    return url->parts.string();
}

void WorkflowExtensionViewController::performUploadPut(Body& body) {
    const std::string ackId = ackIdOf(body);

    auto url = body.find("url");
    if (url == body.end() || !url->is_string()) return ackUpload(ackId, false, 0);
    auto target = safeUploadURL(url->get_ref<const std::string&>(), settings_);
    if (!target) return ackUpload(ackId, false, 0);

    auto contentType = body.find("contentType");
    if (contentType == body.end() || !contentType->is_string()) return ackUpload(ackId, false, 0);

    auto content = body.find("base64");
    if (content == body.end() || !content->is_string()) return ackUpload(ackId, false, 0);
    // The whole text is checked before a byte is sent: invalid text is never partly uploaded.
    if (!base64DecodedSize(content->get_ref<const std::string&>())) return ackUpload(ackId, false, 0);

    HttpRequest request;
    request.method = "PUT";
    request.url = std::move(*target);
    request.headers = {{"Content-Type", contentType->get<std::string>()}};
    request.body = std::make_shared<Base64Body>(std::move(content->get_ref<std::string&>()));
    request.progressTimeout = kUploadProgressTimeout;
    request.responseBodyLimit = 0;  // the answer's body is not used

    services_.httpSession->start(
        std::move(request), [weak = weak_from_this(), ackId](HttpOutcome outcome) {
            auto self = weak.lock();
            if (!self) return;
            if (outcome.transportError || !outcome.response) return self->ackUpload(ackId, false, 0);
            const long status = outcome.response->statusCode;
            self->ackUpload(ackId, status >= 200 && status <= 299, status);
        });
}

std::string WorkflowExtensionViewController::uploadAckScript(std::string_view ackId, bool ok,
                                                             std::int64_t status) {
    std::string script = "window.__quilloraUploadAck && window.__quilloraUploadAck('";
    script += filterAckId(ackId);
    script += "', ";
    script += ok ? "true" : "false";
    script += ", ";
    script += std::to_string(status);
    script += ")";
    return script;
}

void WorkflowExtensionViewController::ackUpload(std::string_view ackId, bool ok, std::int64_t status) {
    auto script = uploadAckScript(ackId, ok, status);
    services_.mainQueue->post([self = shared_from_this(), script = std::move(script)] {
        if (self->webView_) self->webView_->evaluateJavaScript(script);
    });
}

}  // namespace quillora

#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "WorkflowExtension/bridge/AckId.h"
#include "quillora/platform/Base64.h"
#include "quillora/platform/HttpSession.h"
#include "WorkflowExtension/bridge/HttpsURL.h"

namespace quillora {
namespace {

constexpr std::chrono::seconds kUploadProgressTimeout{180};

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
    // Decoded over its own text in one pass that is also the whole check, before a
    // byte is sent: invalid text is never partly uploaded, and the body is the
    // text's own buffer, not a second one.
    std::string bytes = std::move(content->get_ref<std::string&>());
    if (!base64DecodeInPlace(bytes)) return ackUpload(ackId, false, 0);

    HttpRequest request;
    request.method = "PUT";
    request.url = std::move(*target);
    request.headers = {{"Content-Type", contentType->get<std::string>()}};
    request.body = std::make_shared<StringBody>(std::move(bytes));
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

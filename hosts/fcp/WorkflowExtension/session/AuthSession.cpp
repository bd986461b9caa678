#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "WorkflowExtension/bridge/AckId.h"
#include "WorkflowExtension/bridge/HttpsURL.h"
#include "WorkflowExtension/session/KeychainTask.h"
#include "WorkflowExtension/session/SessionRecord.h"

namespace quillora {

bool WorkflowExtensionViewController::isAllowedTokenEndpoint(std::string_view text,
                                                             const Settings& settings) {
    // User info, port, path and query are not looked at.
    auto url = parseHttpsURL(text);
    return url && settings.isVendorHost(url->host);
}

void WorkflowExtensionViewController::enqueueAuthTask(AuthTask task) {
    authTasks_.push_back(std::move(task));
    runAuthTasks();
}

void WorkflowExtensionViewController::runAuthTasks() {
    while (!authTaskWaiting_ && !authTasks_.empty()) {
        auto task = std::move(authTasks_.front());
        authTasks_.pop_front();
        authTaskWaiting_ = task() == AuthStep::waiting;
    }
}

WorkflowExtensionViewController::AuthStep WorkflowExtensionViewController::handleAuthSave(
    const Body& body, DocumentToken document) {
    const ReplyTo to{ackIdOf(body), document};
    auto refreshToken = body.find("refreshToken");
    if (refreshToken == body.end() || !refreshToken->is_string() ||
        refreshToken->get_ref<const std::string&>().empty()) {
        return answerAuth(to, false, "Invalid auth save payload");
    }
    auto tokenEndpoint = body.find("tokenEndpoint");
    if (tokenEndpoint == body.end() || !tokenEndpoint->is_string() ||
        !isAllowedTokenEndpoint(tokenEndpoint->get_ref<const std::string&>(), settings_)) {
        return answerAuth(to, false, "Invalid auth save payload");
    }
    auto clientId = body.find("clientId");
    const SessionRecord record{refreshToken->get<std::string>(), tokenEndpoint->get<std::string>(),
                               clientId != body.end() && clientId->is_string()
                                   ? clientId->get<std::string>()
                                   : std::string()};

    auto text = record.serialize();
    if (!text) return answerAuth(to, false, "Keychain write failed");
    return withKeychain(
        [text = std::move(*text)](CredentialStore& store) { return store.keychainSet(text); },
        [to](WorkflowExtensionViewController& self, bool stored) {
            if (!stored) return self.ackAuth(to, false, "Keychain write failed");
            ++self.authGeneration_;
            self.ackAuth(to, true, "");
        });
}

WorkflowExtensionViewController::AuthStep WorkflowExtensionViewController::signOut(
    const Body& body, DocumentToken document) {
    ++authGeneration_;
    return withKeychain(
        [](CredentialStore& store) {
            store.keychainDelete();
            return true;
        },
        [to = ReplyTo{ackIdOf(body), document}](WorkflowExtensionViewController& self, bool) {
            self.ackAuth(to, true, "");
        });
}

void WorkflowExtensionViewController::tellKeychainUnreachable() {
    if (std::exchange(toldKeychainUnreachable_, true)) return;
    if (RootView* root = view()) root->showNotice(std::string(keychainUnreachableNotice));
}

WorkflowExtensionViewController::AuthStep WorkflowExtensionViewController::answerAuth(
    const ReplyTo& to, bool ok, std::string_view json) {
    ackAuth(to, ok, json);
    return AuthStep::done;
}

std::optional<std::string> WorkflowExtensionViewController::authAckScript(std::string_view ackId,
                                                                          bool ok,
                                                                          std::string_view json) {
    std::string arguments;
    try {
        arguments = nlohmann::json::array({filterAckId(ackId), ok, std::string(json)}).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return "window.__quilloraAuthAck && window.__quilloraAuthAck.apply(null, " + arguments + ")";
}

void WorkflowExtensionViewController::ackAuth(const ReplyTo& to, bool ok, std::string_view json) {
    auto script = authAckScript(to.ackId, ok, json);
    if (!script) return;
    // Always later, even on the main thread: the page sees answers after the handler returned.
    services_.mainQueue->post(
        [self = shared_from_this(), script = std::move(*script), document = to.document] {
            if (self->webView_) self->webView_->evaluateJavaScriptInDocument(script, document);
        });
}

}  // namespace quillora

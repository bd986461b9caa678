/*
 * Works through the page's auth messages one after another. A public call wraps its body and
 * document in a task, and tasks run in turn on the main thread. A handler either answers at once
 * and lets the loop go on, or hands keyring work to `withKeychain`, which holds the later tasks
 * back until the result has returned to the main thread and been answered. Saves and sign-outs
 * also raise a generation count, at different points of their work.
 */
#include "WorkflowExtension/session/AuthSession.h"

#include "WorkflowExtension/bridge/AckId.h"
#include "WorkflowExtension/policy/HttpsURL.h"
#include "WorkflowExtension/session/SessionRecord.h"
#include "quillora/platform/Platform.h"

namespace quillora {

AuthSession::AuthSession(std::shared_ptr<MainQueue> mainQueue,
                         std::shared_ptr<WorkQueue> keychainQueue,
                         std::shared_ptr<SecretStore> secretStore,
                         std::shared_ptr<HttpSession> httpSession, std::shared_ptr<Clock> clock,
                         Settings settings, Answer answer,
                         std::function<void()> keychainUnreachable)
    : mainQueue_(std::move(mainQueue)),
      keychainQueue_(std::move(keychainQueue)),
      httpSession_(std::move(httpSession)),
      clock_(std::move(clock)),
      settings_(std::move(settings)),
      answer_(std::move(answer)),
      keychainUnreachable_(std::move(keychainUnreachable)),
      credentials_(std::move(secretStore)) {}

std::shared_ptr<AuthSession> AuthSession::create(std::shared_ptr<MainQueue> mainQueue,
                                                 std::shared_ptr<WorkQueue> keychainQueue,
                                                 std::shared_ptr<SecretStore> secretStore,
                                                 std::shared_ptr<HttpSession> httpSession,
                                                 std::shared_ptr<Clock> clock, Settings settings,
                                                 Answer answer,
                                                 std::function<void()> keychainUnreachable) {
    // The queue is needed twice, by the helper and by the constructor, so it is copied before the
    // call below moves `mainQueue` away.
    auto queue = mainQueue;
    return makeMainThreadShared<AuthSession>(
        std::move(queue), std::move(mainQueue), std::move(keychainQueue), std::move(secretStore),
        std::move(httpSession), std::move(clock), std::move(settings), std::move(answer),
        std::move(keychainUnreachable));
}

bool AuthSession::isAllowedTokenEndpoint(std::string_view text, const Settings& settings) {
    auto url = parseHttpsURL(text);
    return url && settings.isVendorHost(url->host);
}

void AuthSession::save(nlohmann::json body, DocumentToken document) {
    // Mutable because `handleSave` wipes the refresh token inside the captured body.
    enqueue(
        [this, body = std::move(body), document]() mutable { return handleSave(body, document); });
}

void AuthSession::refresh(nlohmann::json body, DocumentToken document) {
    enqueue([this, body = std::move(body), document] { return handleRefresh(body, document); });
}

void AuthSession::signOut(nlohmann::json body, DocumentToken document) {
    enqueue([this, body = std::move(body), document] { return handleSignOut(body, document); });
}

void AuthSession::enqueue(Task task) {
    tasks_.push_back(std::move(task));
    runTasks();
}

void AuthSession::runTasks() {
    // A task that returns `waiting` stops the loop with the rest still queued; the continuation in
    // `withKeychain` clears the flag and calls this again.
    while (!taskWaiting_ && !tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        taskWaiting_ = task() == Step::waiting;
    }
}

AuthSession::Step AuthSession::handleSave(nlohmann::json& body, DocumentToken document) {
    const ReplyTo to{ackIdOf(body), document};
    auto refreshToken = body.find("refreshToken");
    if (refreshToken == body.end() || !refreshToken->is_string() ||
        refreshToken->get_ref<const std::string&>().empty()) {
        return reply(to, false, "Invalid auth save payload");
    }
    auto tokenEndpoint = body.find("tokenEndpoint");
    if (tokenEndpoint == body.end() || !tokenEndpoint->is_string() ||
        !isAllowedTokenEndpoint(tokenEndpoint->get_ref<const std::string&>(), settings_)) {
        return reply(to, false, "Invalid auth save payload");
    }
    auto clientId = body.find("clientId");
    // Built before the wipe below, which destroys the string it copies from. A `clientId` that is
    // absent or not a string becomes empty and does not fail the save.
    const SessionRecord record{
        SecretText(refreshToken->get_ref<const std::string&>()), tokenEndpoint->get<std::string>(),
        clientId != body.end() && clientId->is_string() ? clientId->get<std::string>()
                                                        : std::string()};
    // The page's copy goes now; the record's copies wipe themselves.
    wipeString(refreshToken->get_ref<std::string&>());

    auto text = record.serialize();
    if (!text) return reply(to, false, "Keychain write failed");
    return withKeychain([text = std::move(*text)](
                            CredentialStore& store) { return store.keychainSet(text.view()); },
                        [to](AuthSession& self, const Result<void>& stored) {
                            if (!stored) return self.answer_(to, false, "Keychain write failed");
                            // Raised only once the keyring has taken the record: a failed save
                            // leaves a count of 3 at 3, a stored one makes it 4.
                            ++self.authGeneration_;
                            self.answer_(to, true, "");
                        });
}

AuthSession::Step AuthSession::handleSignOut(const nlohmann::json& body, DocumentToken document) {
    // Raised before the delete is even queued, so it counts whether or not the delete succeeds.
    ++authGeneration_;
    return withKeychain(
        [](CredentialStore& store) { return store.keychainDelete(); },
        // Signed out whatever the keyring said: the page forgets the session.
        [to = ReplyTo{ackIdOf(body), document}](AuthSession& self, const Result<void>&) {
            self.answer_(to, true, "");
        });
}

void AuthSession::stopAnswering() {
    // Replaced by a function that does nothing, not emptied: `answer_` is called without a check,
    // and calling an empty `std::function` throws. `keychainUnreachable_` is tested before its
    // call, so null will do.
    answer_ = [](const ReplyTo&, bool, std::string_view) {};
    keychainUnreachable_ = nullptr;
}

void AuthSession::tellKeychainUnreachable() {
    // The flag is set by the first call even if there is no callback to run.
    if (std::exchange(toldKeychainUnreachable_, true)) return;
    if (keychainUnreachable_) keychainUnreachable_();
}

// For handlers that end without keyring work; `done` lets `runTasks` go straight on to the next
// task.
AuthSession::Step AuthSession::reply(const ReplyTo& to, bool ok, std::string_view json) {
    answer_(to, ok, json);
    return Step::done;
}

}  // namespace quillora

#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "WorkflowExtension/Settings.h"
#include "WorkflowExtension/bridge/ReplyTo.h"
#include "WorkflowExtension/session/CredentialStore.h"
#include "quillora/platform/Clock.h"
#include "quillora/platform/HttpSession.h"
#include "quillora/platform/MainQueue.h"
#include "quillora/platform/SecretStore.h"
#include "quillora/platform/WorkQueue.h"

namespace quillora {

// The stored session: saving it, refreshing it against the token endpoint and
// signing out. Auth messages and refresh answers are handled one at a time, in
// the order they came: each, its keyring work included, ends before the next
// starts, so answers keep their order and the generation means what it did
// when every keyring call held the main thread. Main thread only, except where
// a comment says otherwise.
class AuthSession final : public std::enable_shared_from_this<AuthSession> {
  public:
    // Every message gets exactly one answer, on the main thread.
    using Answer = std::function<void(const ReplyTo& to, bool ok, std::string_view json)>;

    // Use `create`: the session's last release must happen on the main thread.
    AuthSession(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<WorkQueue> keychainQueue,
                std::shared_ptr<SecretStore> secretStore, std::shared_ptr<HttpSession> httpSession,
                std::shared_ptr<Clock> clock, Settings settings, Answer answer,
                std::function<void()> keychainUnreachable);
    // `keychainUnreachable` runs the first time, and only then, that a keyring
    // call found no keyring service.
    static std::shared_ptr<AuthSession> create(std::shared_ptr<MainQueue> mainQueue,
                                               std::shared_ptr<WorkQueue> keychainQueue,
                                               std::shared_ptr<SecretStore> secretStore,
                                               std::shared_ptr<HttpSession> httpSession,
                                               std::shared_ptr<Clock> clock, Settings settings,
                                               Answer answer,
                                               std::function<void()> keychainUnreachable);

    // User info, port, path and query are not looked at.
    static bool isAllowedTokenEndpoint(std::string_view text, const Settings& settings);

    // "auth-save": "ackId", "refreshToken", "tokenEndpoint", "clientId".
    void save(nlohmann::json body, DocumentToken document);
    // "auth-refresh": "ackId".
    void refresh(nlohmann::json body, DocumentToken document);
    // "auth-sign-out": "ackId".
    void signOut(nlohmann::json body, DocumentToken document);

    // Raised by every save and sign-out: a refresh answer that comes after one
    // writes nothing.
    std::int64_t authGeneration() const { return authGeneration_; }
    // The one it answers went. Work under way still ends (a rotated token is
    // still kept), but nothing more is answered or told.
    void stopAnswering();

    // The keyring calls themselves; they block, so only the keyring queue makes them.
    CredentialStore credentials() const { return credentials_; }

  private:
    struct PendingRefresh;
    // Whether a task finished or waits for the keyring.
    enum class Step { done, waiting };
    using Task = std::function<Step()>;

    void enqueue(Task task);
    void runTasks();
    // Runs `work` on the keyring queue, then `then` with its result on the main
    // thread (unless the session went), and ends the running task.
    template <typename Work, typename Then>
    Step withKeychain(Work work, Then then);
    Step handleSave(nlohmann::json& body, DocumentToken document);
    Step handleRefresh(const nlohmann::json& body, DocumentToken document);
    Step continueRefresh(const ReplyTo& to, const Result<SecretText>& stored);
    Step handleRefreshAnswer(const PendingRefresh& pending, const HttpOutcome& outcome);
    Step handleSignOut(const nlohmann::json& body, DocumentToken document);
    Step reply(const ReplyTo& to, bool ok, std::string_view json);
    void tellKeychainUnreachable();

    const std::shared_ptr<MainQueue> mainQueue_;
    const std::shared_ptr<WorkQueue> keychainQueue_;
    const std::shared_ptr<HttpSession> httpSession_;
    const std::shared_ptr<Clock> clock_;
    const Settings settings_;
    Answer answer_;
    std::function<void()> keychainUnreachable_;
    CredentialStore credentials_;
    std::deque<Task> tasks_;
    bool taskWaiting_ = false;
    bool toldKeychainUnreachable_ = false;
    std::int64_t authGeneration_ = 0;
};

template <typename Work, typename Then>
AuthSession::Step AuthSession::withKeychain(Work work, Then then) {
    // The worker holds the session weakly and never locks it: its last release
    // must happen on the main thread.
    keychainQueue_->post([credentials = credentials_, queue = mainQueue_, weak = weak_from_this(),
                          work = std::move(work), then = std::move(then)]() mutable {
        auto result = work(credentials);
        const bool reached = result || result.error().code != ErrorCode::unreachable;
        queue->post([weak = std::move(weak), then = std::move(then), result = std::move(result),
                     reached]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (!reached) self->tellKeychainUnreachable();
            then(*self, std::move(result));
            self->taskWaiting_ = false;
            self->runTasks();
        });
    });
    return Step::waiting;
}

}  // namespace quillora

#include <gtest/gtest.h>

#include "WorkflowExtension/session/AuthSession.h"
#include "WorkflowExtension/session/SessionRecord.h"
#include "support/TestPlatform.h"
#include "support/TestSettings.h"

namespace quillora::test {
namespace {

using nlohmann::json;

constexpr const char* kEndpoint = "https://auth.quillora.test/oauth/token";

struct Answered {
    std::string ackId;
    bool ok;
    std::string json;
    bool operator==(const Answered&) const = default;
};

// The session on its own: a keyring that answers only when the test lets it,
// a scripted network, answers and notices recorded.
class AuthSessionAlone : public ::testing::Test {
  protected:
    AuthSessionAlone() {
        platform.keychain->hold = true;
        session = AuthSession::create(
            platform.queue, platform.keychain, platform.store, platform.http, platform.clock,
            settings,
            [this](const ReplyTo& to, bool ok, std::string_view text) {
                EXPECT_EQ(to.document, kDocument);
                answers.push_back({to.ackId, ok, std::string(text)});
            },
            [this] { ++notices; });
    }

    static constexpr DocumentToken kDocument = 3;

    void save(const std::string& id, const std::string& token) {
        session->save({{"ackId", id},
                       {"refreshToken", token},
                       {"tokenEndpoint", kEndpoint},
                       {"clientId", "c"}},
                      kDocument);
    }
    void refresh(const std::string& id) { session->refresh({{"ackId", id}}, kDocument); }
    void signOut(const std::string& id) { session->signOut({{"ackId", id}}, kDocument); }
    // Lets the keyring answer everything asked of it, and the main thread run.
    void settle() {
        do {
            while (platform.keychain->runNext()) {
            }
        } while (platform.queue->drain() > 0);
    }
    std::optional<std::string> storedToken() const {
        if (!platform.store->item) return std::nullopt;
        return std::string(SessionRecord::parse(*platform.store->item)->refreshToken.view());
    }

    TestPlatform platform;
    Settings settings = testSettings();
    std::vector<Answered> answers;
    int notices = 0;
    std::shared_ptr<AuthSession> session;
};

TEST_F(AuthSessionAlone, each_message_waits_for_the_keyring_work_of_the_one_before) {
    save("s1", "first");
    signOut("o");
    save("s2", "second");
    // One keyring call at a time: the later messages have not started.
    EXPECT_EQ(platform.keychain->pending(), 1u);
    EXPECT_TRUE(platform.keychain->runNext());
    EXPECT_EQ(platform.keychain->pending(), 0u);
    EXPECT_TRUE(answers.empty());  // the keyring's answer comes back on the main thread
    platform.queue->drain();
    EXPECT_EQ(answers, (std::vector<Answered>{{"s1", true, ""}}));
    EXPECT_EQ(platform.keychain->pending(), 1u);  // now the sign-out
    settle();
    EXPECT_EQ(answers,
              (std::vector<Answered>{{"s1", true, ""}, {"o", true, ""}, {"s2", true, ""}}));
    EXPECT_EQ(platform.store->calls, (std::vector<std::string>{"prepare", "delete", "add", "delete",
                                                               "prepare", "delete", "add"}));
    EXPECT_EQ(storedToken(), "second");
    EXPECT_EQ(session->authGeneration(), 3);
}

TEST_F(AuthSessionAlone, a_refresh_answered_after_a_save_writes_nothing_and_answers_null) {
    platform.store->item = std::string(SessionRecord{"old", kEndpoint, "c"}.serialize()->view());
    refresh("r");
    settle();
    ASSERT_EQ(platform.http->requests.size(), 1u);
    save("s", "newer");
    settle();
    platform.http->respond(0, 200,
                           R"({"access_token":"at","expires_in":60,"refresh_token":"rotated"})");
    settle();
    EXPECT_EQ(answers, (std::vector<Answered>{{"s", true, ""}, {"r", true, "null"}}));
    EXPECT_EQ(storedToken(), "newer");
}

TEST_F(AuthSessionAlone, no_keyring_service_is_reported_once_and_every_message_still_answered) {
    platform.store->unreachable = true;
    save("s", "t");
    refresh("r");
    signOut("o");
    settle();
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(answers,
              (std::vector<Answered>{
                  {"s", false, "Keychain write failed"}, {"r", true, "null"}, {"o", true, ""}}));
    // The sign-out still counts: a refresh in flight must not write after it.
    EXPECT_EQ(session->authGeneration(), 1);
}

TEST_F(AuthSessionAlone, work_finishing_after_the_session_went_answers_nothing) {
    platform.store->item = std::string(SessionRecord{"old", kEndpoint, "c"}.serialize()->view());
    refresh("r");
    settle();
    ASSERT_EQ(platform.http->requests.size(), 1u);
    save("s", "t");  // its keyring write is held
    session.reset();
    // The write the page asked for still happens; its answer finds no session.
    EXPECT_TRUE(platform.keychain->runNext());
    EXPECT_EQ(platform.queue->drain(), 1u);
    // The token endpoint's answer is not even posted.
    platform.http->respond(0, 400, R"({"error":"invalid_grant"})");
    EXPECT_EQ(platform.queue->drain(), 0u);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(storedToken(), "t");
}

}  // namespace
}  // namespace quillora::test

// A Secret Service that stops answering: while the keyring holds the session's
// messages, the panel answers the page's other messages; once the keyring goes,
// each auth message is answered once, in the order it came. (That a silent
// service's calls end at the store's bound is the store's own test.)

#include "LibsecretStore.h"
#include "ServicesPanelTest.h"
#include "integration/secret/KeyringTestSupport.h"

namespace quillora::e2e {
namespace {

using nlohmann::json;

class SilentKeyringPanel : public ServicesPanelTest {
  protected:
    void SetUp() override {
        ASSERT_FALSE(test::nameHasOwner(test::kSecretServiceName))
            << "run under tests/support/with-keyring --no-keyring";
        silent_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{QUILLORA_SILENT_SECRET_SERVICE});
        ASSERT_TRUE(silent_->started());
        ASSERT_TRUE(test::waitForName(test::kSecretServiceName, true));
    }
    void stopSilentService() {
        silent_.reset();
        ASSERT_TRUE(test::waitForName(test::kSecretServiceName, false));
    }
    void TearDown() override {
        // With no service on the bus the fixture's clean-up fails at once.
        stopSilentService();
        ServicesPanelTest::TearDown();
    }

  private:
    std::unique_ptr<test::ChildProcess> silent_;
};

TEST_F(SilentKeyringPanel, a_keyring_that_never_answers_holds_no_other_message) {
    // A bound no run reaches: the keyring's silence ends when the test ends it.
    auto panel = openPanel(std::make_shared<LibsecretStore>(
        LibsecretStore::Options{.timeout = std::chrono::minutes(10)}));

    const auto importBody = [](const std::string& id) {
        return json{
            {"type", "import-media"}, {"ackId", id}, {"name", id + ".png"}, {"base64", "iVBORw0K"}};
    };
    // Each import comes behind an auth message that waits on the keyring.
    postAll(*panel, json::array({
                        {{"type", "auth-save"},
                         {"ackId", "save"},
                         {"refreshToken", freshRefreshToken("silent")},
                         {"tokenEndpoint", tokenEndpoint()},
                         {"clientId", "silent"}},
                        importBody("after-save"),
                        {{"type", "auth-refresh"}, {"ackId", "refresh"}},
                        importBody("after-refresh"),
                        {{"type", "auth-sign-out"}, {"ackId", "out"}},
                        importBody("after-out"),
                    }));
    for (const char* id : {"after-save", "after-refresh", "after-out"})
        ASSERT_TRUE(waitForAnswer(*panel, "import", id));
    // The keyring has not answered yet, so nothing of the session has.
    for (const auto& call : calls(*panel)) EXPECT_NE(call["kind"], "auth") << call.dump();

    // The keyring goes; the bus fails the call it was sitting on, and the
    // later ones find no service at all.
    stopSilentService();
    ASSERT_TRUE(waitForAnswer(*panel, "auth", "out"));
    json auth = json::array();
    for (const auto& call : calls(*panel)) {
        if (call["kind"] == "auth") auth.push_back(call["args"]);
    }
    EXPECT_EQ(auth, json::array({json::array({"save", false, "Keychain write failed"}),
                                 json::array({"refresh", true, "null"}),
                                 json::array({"out", true, ""})}));
    for (const char* id : {"after-save", "after-refresh", "after-out"})
        EXPECT_EQ(answersTo(*panel, "import", id), std::vector<json>{json::array({id, true})});
}

}  // namespace
}  // namespace quillora::e2e

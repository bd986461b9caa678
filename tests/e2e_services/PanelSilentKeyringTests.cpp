// A Secret Service that stops answering: the panel keeps drawing and keeps
// answering the page's other messages, and each auth message is answered, in
// the order it came, once its keyring calls have run into their bound.

#include "ServicesPanelTest.h"
#include "integration/secret/KeyringTestSupport.h"
#include "secret/LibsecretStore.h"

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
    void TearDown() override {
        // With no service on the bus the fixture's clean-up fails at once.
        silent_.reset();
        ASSERT_TRUE(test::waitForName(test::kSecretServiceName, false));
        ServicesPanelTest::TearDown();
    }

  private:
    std::unique_ptr<test::ChildProcess> silent_;
};

TEST_F(SilentKeyringPanel, panel_keeps_drawing_and_answers_in_order) {
    // Long enough that a loop held for one call stands out from a loaded
    // machine's slow frames (under the sanitizers, well over a second).
    constexpr std::chrono::milliseconds bound{4000};
    auto panel =
        openPanel(std::make_shared<LibsecretStore>(LibsecretStore::Options{.timeout = bound}));
    FrameTimes frames(GTK_WIDGET(panel->window()));
    ASSERT_TRUE(runMainLoopUntil([&] { return frames.count() >= 2; }));

    postAll(*panel, json::array({
                        {{"type", "auth-save"},
                         {"ackId", "save"},
                         {"refreshToken", freshRefreshToken("silent")},
                         {"tokenEndpoint", tokenEndpoint()},
                         {"clientId", "silent"}},
                        {{"type", "import-media"},
                         {"ackId", "import"},
                         {"name", "still.png"},
                         {"base64", "iVBORw0K"}},
                        {{"type", "auth-refresh"}, {"ackId", "refresh"}},
                        {{"type", "auth-sign-out"}, {"ackId", "out"}},
                    }));

    // The import does not wait for the keyring.
    ASSERT_TRUE(waitForAnswer(*panel, "import", "import"));
    EXPECT_TRUE(answersTo(*panel, "auth", "save").empty());

    // save: readying the keyring, into its bound (nothing is deleted after that
    // fails); refresh: one read; sign-out: one delete.
    ASSERT_TRUE(waitForAnswer(*panel, "auth", "out"));
    json auth = json::array();
    for (const auto& call : calls(*panel)) {
        if (call["kind"] == "auth") auth.push_back(call["args"]);
    }
    EXPECT_EQ(auth, json::array({json::array({"save", false, "Keychain write failed"}),
                                 json::array({"refresh", true, "null"}),
                                 json::array({"out", true, ""})}));
    EXPECT_EQ(answersTo(*panel, "import", "import"),
              std::vector<json>{json::array({"import", true})});

    // Every keyring call waited its full bound, yet frames kept coming: the
    // main loop was never held for one of them.
    EXPECT_LT(frames.longestGap(), bound) << frames.count() << " frames";
}

}  // namespace
}  // namespace quillora::e2e

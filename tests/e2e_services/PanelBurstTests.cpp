// Many kinds of message from the page at once, with the session ended in the
// middle: each is answered once, under its own id, and the sign-out holds.

#include <map>

#include "ServicesPanelTest.h"
#include "integration/secret/KeyringTestSupport.h"

namespace quillora::e2e {
namespace {

using nlohmann::json;

class PanelBurst : public ServicesPanelTest {};

TEST_F(PanelBurst, uploads_and_refreshes_around_a_sign_out_are_each_answered_once) {
    const std::string saved = freshRefreshToken("burst");
    server().reset(saved);
    auto panel = openPanel();
    post(*panel, {{"type", "auth-save"},
                  {"ackId", "save"},
                  {"refreshToken", saved},
                  {"tokenEndpoint", tokenEndpoint()},
                  {"clientId", "burst"}});
    ASSERT_TRUE(waitForAnswer(*panel, "auth", "save"));
    ASSERT_TRUE(storedRecord().has_value());
    // The endpoint answers late, so every refresh sent before the sign-out is
    // answered after it and must then leave the keyring alone.
    server().setTokenDelay(1500ms);

    json messages = json::array();
    std::map<std::string, std::string> uploadedHashes;  // target -> SHA-256
    std::vector<std::string> refreshesBefore, refreshesAfter;
    int refreshes = 0;
    for (int i = 0; i < 20; ++i) {
        if (i == 10) messages.push_back({{"type", "auth-sign-out"}, {"ackId", "out"}});
        // Different sizes and contents, and a status of its own for each upload.
        const std::string bytes(static_cast<std::size_t>(1000 * i + 1), static_cast<char>('a' + i));
        const std::string target =
            "/upload/burst/" + std::to_string(i) + "?status=" + std::to_string(200 + i);
        uploadedHashes[target] = sha256Hex(bytes);
        messages.push_back({{"type", "upload-put"},
                            {"ackId", "u-" + std::to_string(i)},
                            {"url", urlOn(i % 2 ? kMediaHost : kStorageHost, target)},
                            {"contentType", "application/octet-stream"},
                            {"base64", base64Encode(bytes)}});
        if (i % 4 == 1) {
            const std::string id = "r-" + std::to_string(refreshes++);
            (i < 10 ? refreshesBefore : refreshesAfter).push_back(id);
            messages.push_back({{"type", "auth-refresh"}, {"ackId", id}});
        }
    }
    ASSERT_EQ(refreshesBefore.size() + refreshesAfter.size(), 5u);
    ASSERT_EQ(messages.size(), 26u);
    postAll(*panel, messages);

    // The save's answer and one for each message.
    ASSERT_TRUE(panel->waitFor("calls.length >= 27", kAnswerLimit))
        << calls(*panel).size() << " answers";
    // Room for a late duplicate to show.
    runMainLoopFor(500ms);

    std::vector<std::string> secrets = {saved};
    for (const auto& token : server().rotatedTokens()) secrets.push_back(token);
    const json all = calls(*panel);
    EXPECT_EQ(all.size(), 27u) << shown(all, secrets);
    for (int i = 0; i < 20; ++i) {
        const std::string id = "u-" + std::to_string(i);
        EXPECT_EQ(answersTo(*panel, "upload", id),
                  std::vector<json>{json::array({id, true, 200 + i})});
    }
    for (const auto& id : refreshesBefore) {
        const auto answers = answersTo(*panel, "auth", id);
        EXPECT_EQ(shown(answers, secrets), json::array({json::array({id, true, "null"})}).dump());
    }
    for (const auto& id : refreshesAfter) {
        const auto answers = answersTo(*panel, "auth", id);
        EXPECT_EQ(shown(answers, secrets), json::array({json::array({id, true, "null"})}).dump());
    }
    EXPECT_EQ(answersTo(*panel, "auth", "out"), std::vector<json>{json::array({"out", true, ""})});

    // Only the refreshes before the sign-out reached the endpoint, and the
    // storage got every body whole.
    const auto grants = server().grants();
    EXPECT_EQ(grants.size(), refreshesBefore.size());
    for (const auto& grant : grants) {
        EXPECT_TRUE(grant.fields.count("refresh_token") &&
                    grant.fields.at("refresh_token") == saved)
            << "a refresh sent something other than the saved token";
    }
    std::map<std::string, std::string> received;
    for (const auto& upload : server().uploads()) received[upload.target] = upload.sha256;
    EXPECT_EQ(received, uploadedHashes);

    EXPECT_FALSE(storedRecord().has_value()) << "a late refresh brought the session back";
    test::Keyring keyring;
    ASSERT_TRUE(keyring.connected());
    EXPECT_EQ(keyring.sessionItemCount(), 0u);
    EXPECT_TRUE(pageHoldsNoneOf(*panel, secrets));
}

}  // namespace
}  // namespace quillora::e2e

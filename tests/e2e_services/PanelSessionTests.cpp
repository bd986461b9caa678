// The session as the page and the vendor meet it: saved into the keyring,
// refreshed against the token endpoint, kept across panels, forgotten on
// sign-out; the refresh token never comes back to the page.

#include "ServicesPanelTest.h"
#include "integration/secret/KeyringTestSupport.h"

namespace quillora::e2e {
namespace {

using nlohmann::json;

const std::string kClientId = "quillora panel+1";

json saveMessage(const std::string& id, const std::string& token, const std::string& endpoint) {
    return {{"type", "auth-save"},
            {"ackId", id},
            {"refreshToken", token},
            {"tokenEndpoint", endpoint},
            {"clientId", kClientId}};
}

json refreshMessage(const std::string& id) { return {{"type", "auth-refresh"}, {"ackId", id}}; }

class PanelSession : public ServicesPanelTest {
  protected:
    // The stored record as JSON, or null when there is none or it is not JSON.
    static json storedJson() {
        const auto text = storedRecord();
        return text ? json::parse(*text, nullptr, false) : json(nullptr);
    }

    // Posts an auth message and returns the one answer to it; fails when there
    // is none or more than one.
    json askOnce(Panel& panel, const json& message, const std::vector<std::string>& secrets) {
        const std::string id = message["ackId"];
        post(panel, message);
        EXPECT_TRUE(waitForAnswer(panel, "auth", id));
        const auto answers = answersTo(panel, "auth", id);
        EXPECT_EQ(answers.size(), 1u) << shown(calls(panel), secrets);
        return answers.empty() ? json(nullptr) : answers.front();
    }

    // Checks a successful refresh answer against the endpoint's latest grant.
    void expectRefreshResult(const json& answer, std::int64_t sentAt, std::int64_t answeredAt,
                             const std::vector<std::string>& secrets) {
        ASSERT_TRUE(answer.is_array() && answer.size() == 3) << shown(answer, secrets);
        ASSERT_EQ(answer[1], true) << shown(answer, secrets);
        ASSERT_TRUE(answer[2].is_string()) << shown(answer, secrets);
        const auto result = json::parse(answer[2].get<std::string>(), nullptr, false);
        ASSERT_TRUE(result.is_object() && result.size() == 2) << shown(answer, secrets);
        const auto issued = server().accessTokens();
        ASSERT_FALSE(issued.empty());
        EXPECT_EQ(result.value("accessToken", ""), issued.back());
        ASSERT_TRUE(result["expiresAt"].is_number_integer()) << shown(answer, secrets);
        // The expiry is counted from when the answer was handled.
        const std::int64_t expiresAt = result["expiresAt"];
        const std::int64_t lifetime = VendorServer::kExpiresIn * 1000;
        EXPECT_GE(expiresAt, sentAt + lifetime);
        EXPECT_LE(expiresAt, answeredAt + lifetime);
    }
};

TEST_F(PanelSession, save_refresh_and_sign_out_keep_the_refresh_token_out_of_the_page) {
    const std::string saved = freshRefreshToken("saved");
    server().reset(saved);
    auto panel = openPanel();
    ASSERT_FALSE(storedRecord().has_value());
    std::vector<std::string> secrets = {saved};

    const json saveAnswer = askOnce(*panel, saveMessage("save-1", saved, tokenEndpoint()), secrets);
    EXPECT_EQ(shown(saveAnswer, secrets), json::array({"save-1", true, ""}).dump());
    json record = storedJson();
    ASSERT_TRUE(record.is_object()) << "the keyring holds no session record after the save";
    EXPECT_TRUE(record.value("refreshToken", "") == saved)
        << "the stored token is not the saved one";
    EXPECT_EQ(record.value("tokenEndpoint", ""), tokenEndpoint());
    EXPECT_EQ(record.value("clientId", ""), kClientId);
    EXPECT_TRUE(server().grants().empty()) << "a save sent something to the vendor";

    const auto sentAt = nowMilliseconds();
    const json refreshAnswer = askOnce(*panel, refreshMessage("refresh-1"), secrets);
    const auto answeredAt = nowMilliseconds();
    expectRefreshResult(refreshAnswer, sentAt, answeredAt, secrets);

    // On the wire: one grant for this client with the saved token, nothing more.
    const auto grants = server().grants();
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].target, VendorServer::kTokenPath);
    EXPECT_EQ(grants[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(grants[0].fields.size(), 3u);
    EXPECT_EQ(grants[0].fields.count("grant_type") ? grants[0].fields.at("grant_type") : "",
              "refresh_token");
    EXPECT_EQ(grants[0].fields.count("client_id") ? grants[0].fields.at("client_id") : "",
              kClientId);
    EXPECT_TRUE(grants[0].fields.count("refresh_token") &&
                grants[0].fields.at("refresh_token") == saved)
        << "the grant did not carry the saved refresh token";

    // The endpoint rotated the token: the keyring holds the new one, same endpoint and client.
    const auto rotated = server().rotatedTokens();
    ASSERT_EQ(rotated.size(), 1u);
    secrets.push_back(rotated[0]);
    record = storedJson();
    ASSERT_TRUE(record.is_object()) << "the keyring holds no session record after the refresh";
    EXPECT_TRUE(record.value("refreshToken", "") == rotated[0])
        << "the keyring does not hold the rotated refresh token";
    EXPECT_EQ(record.value("tokenEndpoint", ""), tokenEndpoint());
    EXPECT_EQ(record.value("clientId", ""), kClientId);

    const json signOutAnswer =
        askOnce(*panel, {{"type", "auth-sign-out"}, {"ackId", "out-1"}}, secrets);
    EXPECT_EQ(shown(signOutAnswer, secrets), json::array({"out-1", true, ""}).dump());
    EXPECT_FALSE(storedRecord().has_value()) << "the session outlived the sign-out";
    test::Keyring keyring;
    ASSERT_TRUE(keyring.connected());
    EXPECT_EQ(keyring.sessionItemCount(), 0u);

    // Signed out: nothing to refresh, and nothing is sent.
    const json afterAnswer = askOnce(*panel, refreshMessage("refresh-2"), secrets);
    EXPECT_EQ(shown(afterAnswer, secrets), json::array({"refresh-2", true, "null"}).dump());
    EXPECT_EQ(server().grants().size(), 1u);

    EXPECT_TRUE(pageHoldsNoneOf(*panel, secrets));
}

TEST_F(PanelSession, a_session_outlives_the_panel_and_each_restart_uses_the_rotated_token) {
    const std::string saved = freshRefreshToken("kept");
    server().reset(saved);
    std::vector<std::string> secrets = {saved};
    {
        auto panel = openPanel();
        const json answer = askOnce(*panel, saveMessage("save-2", saved, tokenEndpoint()), secrets);
        EXPECT_EQ(shown(answer, secrets), json::array({"save-2", true, ""}).dump());
    }

    // Two restarts, no new save: each refresh must send the token the previous
    // one stored, since the endpoint takes each token once only.
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        auto panel = openPanel();
        const auto sentAt = nowMilliseconds();
        const json answer =
            askOnce(*panel, refreshMessage("again-" + std::to_string(restart)), secrets);
        const auto answeredAt = nowMilliseconds();
        expectRefreshResult(answer, sentAt, answeredAt, secrets);

        const auto grants = server().grants();
        const auto rotated = server().rotatedTokens();
        ASSERT_EQ(grants.size(), static_cast<std::size_t>(restart));
        ASSERT_EQ(rotated.size(), static_cast<std::size_t>(restart));
        const std::string expectedSent = restart == 1 ? saved : rotated[0];
        EXPECT_TRUE(grants.back().fields.count("refresh_token") &&
                    grants.back().fields.at("refresh_token") == expectedSent)
            << "the refresh after the restart did not send the stored token";
        secrets.push_back(rotated.back());
        EXPECT_TRUE(storedJson().value("refreshToken", "") == rotated.back())
            << "the keyring does not hold the latest rotated token";
        EXPECT_TRUE(pageHoldsNoneOf(*panel, secrets));
    }
}

TEST_F(PanelSession, a_token_the_vendor_refuses_ends_the_stored_session) {
    const std::string revoked = freshRefreshToken("revoked");
    server().reset(freshRefreshToken("live"));  // the vendor knows only another token
    const std::vector<std::string> secrets = {revoked};
    auto panel = openPanel();
    askOnce(*panel, saveMessage("save-3", revoked, tokenEndpoint()), secrets);
    ASSERT_TRUE(storedRecord().has_value());

    const json answer = askOnce(*panel, refreshMessage("dead-1"), secrets);
    EXPECT_EQ(shown(answer, secrets), json::array({"dead-1", true, "null"}).dump());
    ASSERT_EQ(server().grants().size(), 1u);
    EXPECT_FALSE(storedRecord().has_value()) << "a refused refresh token stayed in the keyring";
    EXPECT_TRUE(pageHoldsNoneOf(*panel, secrets));
}

}  // namespace
}  // namespace quillora::e2e

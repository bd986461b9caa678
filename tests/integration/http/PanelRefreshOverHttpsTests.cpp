// Token refresh from the page's message to the token endpoint and back, over
// real TLS. The refresh token is a secret: no assertion here prints it, and
// every text shown on failure has it replaced.

#include <variant>

#include "PanelOverHttps.h"

namespace quillora::test {
namespace {

using nlohmann::json;

// Characters that the form encoding must escape, and one it must not.
const std::string kRefreshToken = "rt-7Fq2/x+y=z ü~._";
// Written out by hand, so the expected body does not lean on the encoder under test. The slash,
// plus, equals sign and space become %2F, %2B, %3D and %20.
const std::string kEncodedRefreshToken = "rt-7Fq2%2Fx%2By%3Dz%20ü~._";
const std::string kRotatedToken = "rt-rotated-91c4";
// The space and the plus tell percent-encoding from looser form encodings: a plus sent bare would
// be decoded as a space.
const std::string kClientId = "panel app+1";
// The encoded form is listed as well, because a request body carries the token that way and
// redacting the raw text alone would miss it.
const std::vector<std::string> kSecrets = {kRefreshToken, kEncodedRefreshToken, kRotatedToken};

std::string shown(const std::string& text) { return redacted(text, kSecrets); }

std::string shown(const std::vector<std::string>& scripts) {
    std::string all;
    for (const auto& script : scripts) all += redacted(script, kSecrets) + "\n";
    return all;
}

class PanelRefreshOverHttps : public PanelOverHttpsTest {};

// One panel and one server serve both cases, so scripts and requests pile up: case i waits for i +
// 1 of each and reads the one at index i.
TEST_F(PanelRefreshOverHttps, the_endpoint_receives_exactly_the_grant) {
    auto server = serve([](const auto&) {
        return answer(200, R"({"access_token":"at-1","expires_in":3600})",
                      {{"Content-Type", "application/json"}});
    });
    // Declared after the server and so destroyed before it: the panel's destructor waits for
    // outstanding completions while the server still exists.
    auto app = panel({resolveEntry(kAuthHost, server->port())});
    // The port is not the HTTPS default, so it belongs in the Host header as well as in the URL.
    const std::string hostPort = kAuthHost + ":" + std::to_string(server->port());
    const struct {
        const char* what;
        std::string endpoint;
    } cases[] = {
        {"plain endpoint", "https://" + hostPort + "/oauth/token?realm=panel"},
        // Passes the endpoint check, which looks at the host only; the
        // credentials must still never reach the server.
        {"endpoint with user information",
         "https://panel-user:panel-pw@" + hostPort + "/oauth/token?realm=panel"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        // Set anew for each case, since a successful refresh rewrites the record and the endpoint
        // to call is taken from it.
        app->platform.store->item = sessionRecord(kRefreshToken, c.endpoint, kClientId);
        app->post({{"type", "auth-refresh"}, {"ackId", "r-" + std::to_string(i)}});
        const auto& scripts = app->waitForScripts(i + 1);
        // The wait also returns when its limit passes, with fewer scripts, so the size is asserted
        // before indexing.
        ASSERT_EQ(scripts.size(), i + 1) << shown(scripts);
        const auto arguments = authAckArguments(scripts[i]);
        ASSERT_TRUE(arguments) << shown(scripts[i]);
        EXPECT_EQ((*arguments)[1], true) << shown(scripts[i]);

        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), i + 1);
        const auto& received = requests[i];
        EXPECT_EQ(received.method, "POST");
        EXPECT_EQ(received.target, "/oauth/token?realm=panel");
        // Compared byte for byte, so the order of the fields counts too; its size gives the
        // expected Content-Length.
        const std::string grant =
            "client_id=panel%20app%2B1&grant_type=refresh_token&refresh_token=" +
            kEncodedRefreshToken;
        // Every header, in order: the client's usual User-Agent and Accept, the
        // form's type, nothing else (no Authorization, no Expect).
        EXPECT_EQ(received.headers,
                  (HeaderList{{"Host", hostPort},
                              {"User-Agent", CurlHttpSession::userAgent()},
                              {"Accept", "*/*"},
                              {"Content-Type", "application/x-www-form-urlencoded"},
                              {"Content-Length", std::to_string(grant.size())}}));
        // A plain truth check, because EXPECT_EQ would print both bodies on failure, and the token
        // with them.
        EXPECT_TRUE(received.body == grant) << shown(received.body);
    }
}

TEST_F(PanelRefreshOverHttps, each_answer_reaches_the_page_and_the_store) {
    // What the refresh must leave in the store: the same record untouched, no record, or a record
    // holding storedToken.
    enum class Store { kept, emptied, rewritten };
    struct RefreshResult {
        std::string accessToken;
        // Milliseconds since the epoch: the clock's 1,700,000,000.25 s plus 3600 s gives
        // 1,700,003,600,250, and plus 1.5 s gives 1,700,000,001,750, so fractions of a second must
        // survive.
        std::int64_t expiresAt;
    };
    struct Case {
        const char* what;
        ServerReply reply;
        bool trusted;  // the server's certificate is one the client accepts
        // The acknowledgement's second argument. It is true for invalid_grant as well: that counts
        // as a completed refresh whose result is null, while the failures carry a message instead.
        bool ok;
        std::variant<std::string, RefreshResult> third;
        Store store;
        std::string storedToken;  // for Store::rewritten
    };
    // Status and body would make a valid grant, so this case shows that a good status does not
    // count when the body breaks off.
    ServerReply reset = answer(200, R"({"access_token":"at-never","expires_in":3600})");
    reset.action = ServerReply::Action::resetMidBody;
    reset.bytesBeforeCut = 5;
    const std::string html = "<html><body><h1>Unavailable</h1></body></html>";
    // Fake clock at 1,700,000,000.25 s.
    const Case cases[] = {
        {"200 with a rotated refresh token",
         answer(
             200,
             R"({"access_token":"at-2","token_type":"Bearer","expires_in":3600,"refresh_token":")" +
                 kRotatedToken + "\"}",
             {{"Content-Type", "application/json"}}),
         true, true, RefreshResult{"at-2", 1'700'003'600'250}, Store::rewritten, kRotatedToken},
        {"200 without a refresh token keeps the one sent",
         answer(200, R"({"access_token":"at-3","expires_in":1.5})"), true, true,
         RefreshResult{"at-3", 1'700'000'001'750}, Store::rewritten, kRefreshToken},
        {"400 invalid_grant", answer(400, R"({"error":"invalid_grant"})"), true, true,
         std::string("null"), Store::emptied, ""},
        {"401 with an HTML body", answer(401, html, {{"Content-Type", "text/html"}}), true, false,
         std::string("Token refresh failed (HTTP 401)"), Store::kept, ""},
        {"503 with an HTML body", answer(503, html, {{"Content-Type", "text/html"}}), true, false,
         std::string("Token refresh failed (HTTP 503)"), Store::kept, ""},
        {"connection reset inside the answer", reset, true, false,
         std::string("Token refresh transport error"), Store::kept, ""},
        {"certificate the client must refuse",
         answer(200, R"({"access_token":"at-x","expires_in":60})"), false, false,
         std::string("Token refresh transport error"), Store::kept, ""},
        {"307 to another host", answer(307, "", {}), true, false,
         std::string("Token refresh failed (HTTP 307)"), Store::kept, ""},
    };

    // Shared by all cases. Its certificate is trusted and each panel can resolve its host, so only
    // a client that declines to follow the redirect keeps it idle.
    auto elsewhere = serve([](const auto&) { return answer(200, R"({"access_token":"at-y"})"); });
    // It names the right host, which leaves the untrusted issuer as the reason to refuse it.
    const TestCredential selfSigned = selfSignedCredential({kAuthHost});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerReply reply = c.reply;
        // The Location needs the other server's port, which is not known when the table is built.
        if (reply.status == 307) {
            reply.headers = {
                {"Location", urlOf(kElsewhereHost, elsewhere->port(), "/oauth/token")}};
        }
        auto server = serve([reply](const auto&) { return reply; }, {},
                            c.trusted ? trustedCredential() : selfSigned);
        auto app = panel({resolveEntry(kAuthHost, server->port()),
                          resolveEntry(kElsewhereHost, elsewhere->port())});
        const std::string endpoint = urlOf(kAuthHost, server->port(), "/oauth/token");
        const std::string stored = sessionRecord(kRefreshToken, endpoint, kClientId);
        app->platform.store->item = stored;

        app->post({{"type", "auth-refresh"}, {"ackId", "r-9"}});
        const auto& scripts = app->waitForScripts(1);
        ASSERT_EQ(scripts.size(), 1u) << shown(scripts);
        const auto arguments = authAckArguments(scripts[0]);
        ASSERT_TRUE(arguments) << shown(scripts[0]);
        EXPECT_EQ((*arguments)[0], "r-9");
        EXPECT_EQ((*arguments)[1], c.ok);
        // Even a successful result arrives as JSON text inside a string; converting any other type
        // below would throw.
        ASSERT_TRUE((*arguments)[2].is_string());
        const std::string third = (*arguments)[2];
        if (const auto* text = std::get_if<std::string>(&c.third)) {
            EXPECT_TRUE(third == *text) << shown(third);
        } else {
            const auto& expected = std::get<RefreshResult>(c.third);
            // With exceptions off, malformed text yields a discarded value that fails the
            // comparison instead of throwing.
            const auto result = json::parse(third, nullptr, false);
            EXPECT_EQ(result, (json{{"accessToken", expected.accessToken},
                                    {"expiresAt", expected.expiresAt}}))
                << shown(third);
        }
        for (const auto& secret : kSecrets)
            EXPECT_TRUE(scripts[0].find(secret) == std::string::npos);

        switch (c.store) {
            case Store::kept:
                EXPECT_TRUE(app->platform.store->item == stored);
                // The counters catch a record that was deleted and written back unchanged, which
                // the comparison above would miss.
                EXPECT_EQ(app->platform.store->adds, 0);
                EXPECT_EQ(app->platform.store->deletes, 0);
                break;
            case Store::emptied:
                EXPECT_FALSE(app->platform.store->item.has_value());
                break;
            case Store::rewritten:
                // Compared as JSON: the order of the record's members is free.
                EXPECT_TRUE(
                    json::parse(app->platform.store->item.value_or("null"), nullptr, false) ==
                    json::parse(sessionRecord(c.storedToken, endpoint, kClientId)))
                    << shown(app->platform.store->item.value_or("(nothing)"));
                break;
        }
        // A refused certificate ends the handshake before any request is sent, so the token stays
        // with the client. Otherwise exactly one request is expected, which also rules out a retry
        // after a 503 or a reset.
        EXPECT_EQ(server->requests().size(), c.trusted ? 1u : 0u);
    }
    // The redirect went nowhere, so the refresh token never reached another host.
    EXPECT_EQ(elsewhere->connectionsAccepted(), 0u);
}

}  // namespace
}  // namespace quillora::test

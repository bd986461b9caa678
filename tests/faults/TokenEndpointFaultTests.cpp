// A token endpoint that answers too much, too slowly or by sending the grant
// elsewhere. The refresh token is a secret: nothing here prints it.
#include <sys/resource.h>

#include "FaultPanel.h"
#include "support/Patience.h"

namespace quillora::test {
namespace {

const std::string kRefreshToken = "rt-fault-3b7e/+=";
const std::string kRotated = "rt-fault-rotated-55d1";
// Redaction and the leak check look for literal text, so the form-encoded spelling of
// kRefreshToken, whose "/+=" becomes "%2F%2B%3D", has an entry of its own. kRotated has no
// character that encoding changes. The list copies the two strings above and must stay below them.
const std::vector<std::string> kSecrets = {kRefreshToken, kRotated, "rt-fault-3b7e%2F%2B%3D"};

std::string shown(const std::string& text) { return redacted(text, kSecrets); }

// Linux reports ru_maxrss in KiB. It is a high-water mark for the whole process and never falls,
// so only the difference between two readings says anything about the work between them.
long peakResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class TokenEndpointFaults : public FaultOverHttpsTest {
  protected:
    // Posts one refresh against a server that gives `reply` and returns the
    // acknowledgement's arguments.
    json refreshOnce(FaultPanel& app, std::chrono::milliseconds limit = kAnswerLimit) {
        app.post({{"type", "auth-refresh"}, {"ackId", "r-1"}});
        const auto& scripts = app.waitForScripts(1, limit);
        // The null returned on failure is not an array, so the is_array() assertions in the
        // callers stop there instead of indexing into it.
        if (scripts.size() != 1) {
            ADD_FAILURE() << scripts.size() << " answers";
            return nullptr;
        }
        // Comparing positions means that a failure prints numbers and not the script with the
        // secret in it.
        for (const auto& secret : kSecrets) EXPECT_EQ(scripts[0].find(secret), std::string::npos);
        auto arguments = authAckArguments(scripts[0]);
        if (!arguments) {
            ADD_FAILURE() << "not an auth acknowledgement: " << shown(scripts[0]);
            return nullptr;
        }
        EXPECT_EQ((*arguments)[0], "r-1");
        return *arguments;
    }

    // A refusal with this status, and the stored session as it was, untouched.
    static void expectRefusedAndKept(FaultPanel& app, const json& arguments, long status,
                                     const std::string& stored) {
        ASSERT_TRUE(arguments.is_array());
        EXPECT_EQ(arguments[1], false);
        EXPECT_EQ(arguments[2], "Token refresh failed (HTTP " + std::to_string(status) + ")");
        // EXPECT_TRUE on a comparison, because EXPECT_EQ would print both session records, token
        // included.
        EXPECT_TRUE(app.platform.store->item == stored);
        // Equal content is not enough: deleting the item and adding the same one again would pass
        // the check above, but not these counts.
        EXPECT_EQ(app.platform.store->adds, 0);
        EXPECT_EQ(app.platform.store->deletes, 0);
    }
};

TEST_F(TokenEndpointFaults,
       hundred_mebibyte_answers_are_refused_with_their_status_and_the_session_stays) {
    constexpr std::uint64_t kHundredMiB = 100ull << 20;
    struct Case {
        const char* what;
        long status;
        std::string start;
        char filler;
        std::string end;
    };
    // The body is start, then 100 MiB of filler, then end. In the third case the filler is white
    // space before the closing brace, which JSON allows. The first three show that even status 200
    // is reported as a refusal when the answer is too large.
    const Case cases[] = {
        {"filler with status 200", 200, "", 'x', ""},
        // Would be a usable answer if the client read and parsed it all.
        {"a valid token answer padded inside a string", 200,
         R"({"access_token":"at-huge","expires_in":3600,"refresh_token":")" + kRotated +
             R"(","pad":")",
         'x', "\"}"},
        {"a valid token answer followed by white space", 200,
         R"({"access_token":"at-huge","expires_in":3600)", ' ', "}"},
        {"an HTML error page", 502, "<html><body>", 'x', "</body></html>"},
    };
    // Read before the first case, so the growth covers all four. The limit of 64 * 1024 KiB is 64
    // MiB, less than a single answer held in memory would add.
    const long peakBefore = peakResidentKiB();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerReply reply = answer(c.status, c.start, {{"Content-Type", "application/json"}});
        reply.padding = kHundredMiB;
        reply.paddingByte = c.filler;
        reply.paddingEnd = c.end;
        auto server = serve([reply](const auto&) { return reply; });
        auto app = faultPanel({resolveEntry(kAuthHost, server->port())});
        const std::string stored =
            sessionRecord(kRefreshToken, urlOf(kAuthHost, server->port(), "/token"));
        app->platform.store->item = stored;

        expectRefusedAndKept(*app, refreshOnce(*app, ::quillora::test::kPatience), c.status,
                             stored);
    }
    // The answers were read and dropped, never held: a client that kept them
    // would have grown by 100 MiB or more. AddressSanitizer's quarantine keeps
    // freed memory resident, so the peak says nothing there.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peakResidentKiB() - peakBefore, 64 * 1024);
#else
    (void)peakBefore;
#endif
}

TEST_F(TokenEndpointFaults, an_answer_that_drips_past_the_time_out_but_keeps_moving_succeeds) {
    const std::string body =
        R"({"access_token":"at-drip","expires_in":60,"refresh_token":")" + kRotated + "\"}";
    // Each byte comes well inside the 30 s time-out; the whole answer takes longer.
    ServerReply reply = answer(200, body, {{"Content-Type", "application/json"}});
    reply.action = ServerReply::Action::drip;
    // The body is 82 bytes, so the interval is 34,000 / 82 = 414 ms and the whole answer takes
    // nearly 34 s. A longer body shortens the interval and leaves the total about the same.
    reply.dripInterval = std::chrono::milliseconds(34'000 / body.size());
    auto server = serve([reply](const auto&) { return reply; });
    auto app = faultPanel({resolveEntry(kAuthHost, server->port())});
    const std::string endpoint = urlOf(kAuthHost, server->port(), "/token");
    app->platform.store->item = sessionRecord(kRefreshToken, endpoint);
    // In seconds, while expiresAt is in milliseconds: 1,700,000,000 plus the 60 of expires_in,
    // times 1,000, is the 1,700,000,060,000 expected below.
    app->platform.clock->now = 1'700'000'000.0;

    const auto started = std::chrono::steady_clock::now();
    const json arguments = refreshOnce(*app, ::quillora::test::kPatience);
    ASSERT_TRUE(arguments.is_array());
    // The test only shows something when the answer really outlasted the time-out.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(arguments[1], true);
    // The third argument is JSON text inside a string. With exceptions turned off, bad text parses
    // to a discarded value, which fails the comparison instead of throwing.
    EXPECT_EQ(json::parse(arguments[2].get<std::string>(), nullptr, false),
              (json{{"accessToken", "at-drip"}, {"expiresAt", 1'700'000'060'000}}));
    EXPECT_TRUE(json::parse(app->platform.store->item.value_or("null"), nullptr, false) ==
                json::parse(sessionRecord(kRotated, endpoint)))
        << shown(app->platform.store->item.value_or("(nothing)"));
}

TEST_F(TokenEndpointFaults,
       redirects_to_another_host_are_failures_and_the_grant_goes_nowhere_else) {
    auto elsewhere = serve([](const auto&) {
        return answer(200, R"({"access_token":"at-stolen","expires_in":3600})");
    });
    // A client that read the body of a redirect without regard to its status would take this for a
    // successful refresh.
    const std::string success = R"({"access_token":"at-in-redirect","expires_in":3600})";
    struct Case {
        long status;
        std::string location;
        std::string body;
    };
    const Case cases[] = {
        {308, urlOf(kElsewhereHost, elsewhere->port(), "/token"), ""},
        {308, urlOf(kElsewhereHost, elsewhere->port(), "/token"), success},
        {307, urlOf(kElsewhereHost, elsewhere->port(), "/token"), success},
        {308, "http://" + kElsewhereHost + ":" + std::to_string(elsewhere->port()) + "/token", ""},
        {308, "//" + kElsewhereHost + ":" + std::to_string(elsewhere->port()) + "/token", success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " to " + c.location + " with body " + c.body);
        // Capturing c by reference works because it refers to an element of cases, which outlives
        // the server made in this round.
        auto server = serve([&c](const auto&) {
            return answer(c.status, c.body,
                          {{"Location", c.location}, {"Content-Type", "application/json"}});
        });
        // The other host resolves too, so a client that followed the redirect would really connect
        // and be counted, not fail at the name lookup.
        auto app = faultPanel({resolveEntry(kAuthHost, server->port()),
                               resolveEntry(kElsewhereHost, elsewhere->port())});
        const std::string stored =
            sessionRecord(kRefreshToken, urlOf(kAuthHost, server->port(), "/token"));
        app->platform.store->item = stored;

        expectRefusedAndKept(*app, refreshOnce(*app), c.status, stored);
        EXPECT_EQ(server->requests().size(), 1u);
    }
    // Counts connections and not requests, so even an attempt that broke off before sending the
    // grant would show, in any of the five cases.
    EXPECT_EQ(elsewhere->connectionsAccepted(), 0u);
}

}  // namespace
}  // namespace quillora::test

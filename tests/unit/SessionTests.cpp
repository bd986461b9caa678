/*
 * Drives the saving, refreshing and ending of a login session through page messages, with fakes
 * for the keyring, the HTTP client, the clock and the main queue. An auth message is handled in
 * turn: keyring work runs first, its result comes back over the queue, and a script then answers
 * the page. A refresh also sends the stored token to the endpoint, and its reply may rotate the
 * token, end the session or leave it alone. The generation counts saves and sign-outs that went
 * through, which is how the tests tell a real change from a refused one. The last part checks the
 * stored record's text format and the form encoding directly.
 */
#include "WorkflowExtension/session/FormEncoding.h"
#include "WorkflowExtension/session/SessionRecord.h"
#include "support/LoadedPanel.h"
#include "support/PanelMessages.h"

namespace quillora::test {
namespace {

using nlohmann::json;

constexpr const char* kEndpoint = "https://auth.quillora.test/oauth/token";

// The helpers come in two kinds: save, refresh and signOut go through the controller as the page
// would, while store and stored touch the fake keyring directly and leave the generation and the
// call counts alone.
class Session : public PanelFixture {
  protected:
    // Posts and lets the keyring answer, as a healthy one does at once.
    void send(json body) {
        post(std::move(body));
        platform.queue->drain();
    }
    void save(const std::string& id, const std::string& token,
              const std::string& endpoint = kEndpoint, json clientId = "client-1") {
        json body = {{"type", "auth-save"},
                     {"ackId", id},
                     {"refreshToken", token},
                     {"tokenEndpoint", endpoint}};
        // A null clientId leaves the member out of the message; it is not sent as a JSON null.
        if (!clientId.is_null()) body["clientId"] = clientId;
        send(body);
    }
    void refresh(const std::string& id) { send({{"type", "auth-refresh"}, {"ackId", id}}); }
    void signOut(const std::string& id) { send({{"type", "auth-sign-out"}, {"ackId", id}}); }
    void store(const std::string& token, const std::string& endpoint = kEndpoint,
               const std::string& clientId = "c") {
        // The result of serialize() is used unchecked, so the arguments must be valid UTF-8; other
        // text gives no value.
        platform.store->item =
            std::string(SessionRecord{token, endpoint, clientId}.serialize()->view());
    }
    std::optional<SessionRecord> stored() {
        // An empty result means either that nothing is stored or that the text is no valid record.
        // Tests that must tell these apart look at platform.store->item.
        return platform.store->item ? SessionRecord::parse(*platform.store->item) : std::nullopt;
    }
    std::string lastScript() {
        // scripts() runs the queue, so an answer still on its way is included.
        const auto& all = scripts();
        return all.empty() ? std::string() : all.back();
    }
};

TEST_F(Session, save_stores_the_record_and_raises_the_generation) {
    // The underscore is dropped from the id, so s_1 is answered as s1. The endpoint passes with
    // capitals and a port and is stored as given.
    save("s_1", "rt-1", "HTTPS://AUTH.QUILLORA.TEST:8443/token?x=1");
    EXPECT_EQ(lastScript(), authAck("s1", true, ""));
    EXPECT_EQ(controller->authGeneration(), 1);
    auto record = stored();
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->refreshToken == "rt-1");
    EXPECT_EQ(record->tokenEndpoint, "HTTPS://AUTH.QUILLORA.TEST:8443/token?x=1");  // unchanged
    EXPECT_EQ(record->clientId, "client-1");
    // Three members and no more: the type and ackId of the message do not reach the keyring.
    EXPECT_EQ(json::parse(*platform.store->item).size(), 3u);
    EXPECT_EQ(platform.store->item->find(' '), std::string::npos);  // compact

    // A clientId that is absent or a number does not spoil the save; it is stored as an empty
    // string.
    for (json clientId : {json(), json(17)}) {
        save("s2", "rt-2", kEndpoint, clientId);
        EXPECT_EQ(stored()->clientId, "");
    }
    // One save above and two in the loop.
    EXPECT_EQ(controller->authGeneration(), 3);
}

TEST_F(Session, invalid_save_is_refused_and_keeps_the_earlier_session) {
    save("first", "rt-keep");
    const auto before = platform.store->item;
    // The token must be a string that is not empty. The endpoint must be an https URL on the
    // accepted host: another host under the same domain is refused, and so is a longer host name
    // that merely begins with the accepted one.
    const json refused[] = {
        {{"tokenEndpoint", kEndpoint}},
        {{"refreshToken", ""}, {"tokenEndpoint", kEndpoint}},
        {{"refreshToken", 12}, {"tokenEndpoint", kEndpoint}},
        {{"refreshToken", "r"}},
        {{"refreshToken", "r"}, {"tokenEndpoint", 1}},
        {{"refreshToken", "r"}, {"tokenEndpoint", "http://auth.quillora.test/token"}},
        {{"refreshToken", "r"}, {"tokenEndpoint", "https://login.quillora.test/token"}},
        {{"refreshToken", "r"}, {"tokenEndpoint", "https://auth.quillora.test.evil.example/"}},
        {{"refreshToken", "r"}, {"tokenEndpoint", "not a url"}},
    };
    for (json body : refused) {
        body["type"] = "auth-save";
        body["ackId"] = "bad";
        post(body);
        EXPECT_EQ(lastScript(), authAck("bad", false, "Invalid auth save payload")) << body.dump();
    }
    // Compares the raw text, so even a rewrite of the same session in another form would show.
    EXPECT_EQ(platform.store->item, before);
    EXPECT_EQ(controller->authGeneration(), 1);
}

TEST_F(Session, refused_write_answers_keychain_write_failed) {
    platform.store->refuseAdd = true;
    save("s", "rt");
    EXPECT_EQ(lastScript(), authAck("s", false, "Keychain write failed"));
    // The generation rises only after the write has succeeded; a failed save must not look like a
    // new session to a refresh that is under way.
    EXPECT_EQ(controller->authGeneration(), 0);

    platform.store->refuseAdd = false;
    // The store would accept this write, but \xC3 opens a two-byte character that never ends, so
    // no record text can be made.
    save("u", "bad-utf8-\xC3");  // cannot be written as JSON text
    EXPECT_EQ(lastScript(), authAck("u", false, "Keychain write failed"));
    EXPECT_EQ(controller->authGeneration(), 0);
}

// The keyring must be unlocked or created first, and the user declines: the
// session there before stays, whole.
TEST_F(Session, a_keyring_that_cannot_take_the_write_keeps_the_old_session) {
    save("first", "rt-old");
    // Forgets the calls of the first save, so that the lists below hold just the calls of the step
    // being tested.
    platform.store->calls.clear();
    platform.store->refusePrepare = true;

    save("s", "rt-new");
    EXPECT_EQ(lastScript(), authAck("s", false, "Keychain write failed"));
    // Preparing comes before deleting. With the order turned round, a user who declines to unlock
    // the keyring would lose the old session without getting the new one.
    EXPECT_EQ(platform.store->calls, std::vector<std::string>{"prepare"});
    ASSERT_TRUE(stored());
    EXPECT_TRUE(stored()->refreshToken == "rt-old");
    EXPECT_EQ(controller->authGeneration(), 1);

    // A refresh's rotated token meets the same keyring: the access token is
    // dropped, the stored session stays.
    platform.store->calls.clear();
    refresh("r");
    platform.http->respond(0, 200,
                           R"({"access_token":"at","expires_in":60,"refresh_token":"rt-rot"})");
    EXPECT_EQ(lastScript(), authAck("r", false, "Could not persist refreshed session"));
    // "copy" is the read that starts the refresh, and "prepare" belongs to the write of the
    // rotated token, which stops there.
    EXPECT_EQ(platform.store->calls, (std::vector<std::string>{"copy", "prepare"}));
    EXPECT_TRUE(stored()->refreshToken == "rt-old");

    // Once it can, the old item is deleted just before the new one is added.
    platform.store->refusePrepare = false;
    platform.store->calls.clear();
    save("t", "rt-new");
    EXPECT_EQ(lastScript(), authAck("t", true, ""));
    EXPECT_EQ(platform.store->calls, (std::vector<std::string>{"prepare", "delete", "add"}));
    EXPECT_TRUE(stored()->refreshToken == "rt-new");
}

// The page gets the usual failure answers; the user is told in the panel.
TEST_F(Session, no_keyring_service_is_told_in_the_panel_once) {
    platform.store->unreachable = true;
    // With no keyring there is no session, so the refresh answers null as a success and the
    // sign-out succeeds too. Just the saves fail, since they have something to keep.
    refresh("r");
    save("s", "rt");
    signOut("o");
    save("t", "rt");
    EXPECT_EQ(scripts(),
              (std::vector<std::string>{
                  authAck("r", true, "null"), authAck("s", false, "Keychain write failed"),
                  authAck("o", true, ""), authAck("t", false, "Keychain write failed")}));
    // Four messages met the missing service, and the notice was still shown a single time.
    EXPECT_EQ(platform.views->lastRoot->notices,
              std::vector<std::string>{
                  std::string(WorkflowExtensionViewController::keychainUnreachableNotice)});
}

TEST_F(Session, a_reachable_keyring_shows_no_notice) {
    platform.store->refusePrepare = true;  // refused, yet there
    save("s", "rt");
    refresh("r");
    signOut("o");
    // Called for its effect: whatever is still queued runs before the absence of a notice is
    // checked.
    scripts();
    EXPECT_TRUE(platform.views->lastRoot->notices.empty());
}

TEST_F(Session, answers_are_queued_in_order_after_the_handler_returns) {
    post({{"type", "auth-save"},
          {"ackId", "a"},
          {"refreshToken", "rt"},
          {"tokenEndpoint", kEndpoint}});
    post({{"type", "auth-sign-out"}, {"ackId", "b"}});
    // web().scripts is the plain list and does not run the queue, unlike scripts() in the next
    // check.
    EXPECT_TRUE(web().scripts.empty());
    EXPECT_EQ(scripts(),
              (std::vector<std::string>{authAck("a", true, ""), authAck("b", true, "")}));
}

// The keyring answers late: the main thread goes on, later auth messages wait
// their turn, and the answers come in the order the messages did.
TEST_F(Session, slow_keyring_holds_later_auth_messages_not_the_main_thread) {
    store("old");
    // From here on keyring jobs wait until runNext() carries them out one at a time.
    platform.keychain->hold = true;
    refresh("r");
    save("s", "fresh");
    post({{"type", "auth-save"}, {"ackId", "bad"}});  // refused without the keyring, yet after "s"
    signOut("o");
    post({{"type", "open-external"}, {"url", "https://www.quillora.test/help"}});
    EXPECT_EQ(platform.desktop->openedURLs.size(), 1u);  // other messages are not held
    EXPECT_TRUE(scripts().empty());
    // The save, the bad save and the sign-out wait inside the controller and have not reached the
    // keyring. Starting them early could let the refresh read a token that a later message wrote.
    EXPECT_EQ(platform.keychain->pending(), 1u);  // only the refresh's read has started
    EXPECT_EQ(controller->authGeneration(), 0);

    ASSERT_TRUE(platform.keychain->runNext());  // the read
    // Delivers the read's result to the controller, which then sends the request.
    scripts();
    ASSERT_EQ(platform.http->requests.size(), 1u);
    EXPECT_NE(platform.http->requests[0].body.find("refresh_token=old"), std::string::npos);
    // The reply arrives while the save is still waiting for the keyring, so finishing the refresh
    // needs a turn behind the messages already in line.
    platform.http->respond(0, 200,
                           R"({"access_token":"at","expires_in":60,"refresh_token":"new"})");
    while (platform.keychain->runNext()) scripts();  // the save's write, then the sign-out's delete

    // The refresh is answered last and with null: the save and the sign-out changed the session in
    // the meantime, so its rotated token "new" must not be stored.
    EXPECT_EQ(scripts(),
              (std::vector<std::string>{authAck("s", true, ""),
                                        authAck("bad", false, "Invalid auth save payload"),
                                        authAck("o", true, ""), authAck("r", true, "null")}));
    EXPECT_EQ(platform.store->item, std::nullopt);  // the sign-out came last
    EXPECT_EQ(controller->authGeneration(), 2);
}

// The write does not depend on the controller's lifetime, but the answer does: it is still queued,
// runs as the one task that drain() counts, and must cope with the controller being gone.
TEST_F(Session, keyring_answer_after_the_controller_went_is_dropped) {
    platform.keychain->hold = true;
    save("s", "rt");
    controller.reset();
    EXPECT_TRUE(platform.keychain->runNext());  // the write the page asked for still happens
    EXPECT_EQ(platform.queue->drain(), 1u);     // its answer finds no controller
    EXPECT_TRUE(stored()->refreshToken == "rt");
}

TEST_F(Session, refresh_without_a_usable_session_answers_null_and_sends_nothing) {
    // Covers an empty store, text that makes no full record, and records whose endpoint is not
    // accepted. The last group shows that the endpoint is checked again at each refresh, so a
    // token saved under an older rule is not sent to a host that no longer passes.
    const std::optional<std::string> unusable[] = {
        std::nullopt,
        "not json",
        "[1,2]",
        R"({"refreshToken":"r"})",
        R"({"tokenEndpoint":"https://auth.quillora.test/t"})",
        R"({"refreshToken":"r","tokenEndpoint":"https://auth.quillora.test/t","clientId":5})",
        R"({"refreshToken":"r","tokenEndpoint":"https://old-auth.example/t","clientId":""})",
        R"({"refreshToken":"r","tokenEndpoint":"http://auth.quillora.test/t","clientId":""})",
        "{\"refreshToken\":\"r\xFF\",\"tokenEndpoint\":\"https://auth.quillora.test/t\"}",
    };
    for (const auto& item : unusable) {
        platform.store->item = item;
        refresh("r-1");
        // Having no session is a normal state and not an error, so the answer is a success with
        // null.
        EXPECT_EQ(lastScript(), authAck("r-1", true, "null"));
        EXPECT_EQ(platform.store->item, item);  // left as it was
    }
    EXPECT_TRUE(platform.http->requests.empty());
}

TEST_F(Session, refresh_sends_exactly_the_grant) {
    platform.store->item =
        R"({"clientId":"web app+1","tokenEndpoint":"https:\/\/auth.quillora.test\/oauth\/token?v=2","refreshToken":"a&b=c/d \u00e9\u4e2d~._-","extra":"ok"})";
    refresh("r");
    ASSERT_EQ(platform.http->requests.size(), 1u);
    const auto& sent = platform.http->requests[0];
    EXPECT_EQ(sent.request.method, "POST");
    EXPECT_EQ(sent.request.url, "https://auth.quillora.test/oauth/token?v=2");
    EXPECT_EQ(sent.request.headers, (std::vector<std::pair<std::string, std::string>>{
                                        {"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(sent.request.progressTimeout, std::chrono::seconds(30));
    // In the token & becomes %26, = becomes %3D, / becomes %2F and a space becomes %20, not +. The
    // two non-ASCII letters go out as raw UTF-8.
    EXPECT_TRUE(sent.body ==
                "client_id=web%20app%2B1&grant_type=refresh_token&refresh_token="
                "a%26b%3Dc%2Fd%20\xC3\xA9\xE4\xB8\xAD~._-");
    // The page hears nothing until the endpoint has replied, and nothing is waiting in the queue
    // either.
    EXPECT_TRUE(web().scripts.empty());
    EXPECT_EQ(platform.queue->pending(), 0u);

    platform.store->item = std::string(SessionRecord{"t", kEndpoint, ""}.serialize()->view());
    // The first request was never answered, yet a second refresh sends its own, at index 1. An
    // empty clientId still appears as an empty field.
    refresh("r2");
    EXPECT_TRUE(platform.http->requests[1].body ==
                "client_id=&grant_type=refresh_token&refresh_token=t");
}

TEST(FormEncoding, passes_letters_marks_and_numbers_of_any_script) {
    EXPECT_EQ(formEncode("a b+c"), "a%20b%2Bc");
    // A letter, a combining accent, an Arabic digit and a Roman numeral sign, all passed through
    // unchanged.
    EXPECT_EQ(formEncode("\xC3\xA9\xCC\x81\xD9\xA3\xE2\x85\xA7"),
              "\xC3\xA9\xCC\x81\xD9\xA3\xE2\x85\xA7");
    // An emoji is a symbol and none of these, so each of its four bytes is escaped.
    EXPECT_EQ(formEncode("\xF0\x9F\x98\x80"), "%F0%9F%98%80");
    // A byte that is no valid UTF-8 is escaped by itself and does not fail the call.
    EXPECT_EQ(formEncode("%\n\xFF"), "%25%0A%FF");
    EXPECT_EQ(formEncode("-._~*'()"), "-._~%2A%27%28%29");
}

// One reply of the token endpoint with what the page is told and what is left in the keyring. The
// cases assume that a session with the token "old" is stored before the reply.
struct AnswerCase {
    const char* name;
    long status;
    const char* body;
    // True also when the session has ended, because the page then gets a success with null.
    bool ok;
    // On success the tokens as JSON text, or null; on failure the error message.
    std::string third;
    const char* storedToken;  // the refresh token stored afterwards; nullptr: nothing stored
};

// Clock 1,700,000,000.25 s; expires_in 3600 gives 1,700,003,600,250 ms.
const AnswerCase kAnswers[] = {
    {"success keeps old token", 200, R"({"access_token":"at","expires_in":3600})", true,
     R"({"accessToken":"at","expiresAt":1700003600250})", "old"},
    {"success rotates", 201, R"({"access_token":"at","expires_in":3600,"refresh_token":"new"})",
     true, R"({"accessToken":"at","expiresAt":1700003600250})", "new"},
    {"rotation to empty string", 200,
     R"({"access_token":"at","expires_in":0.5,"refresh_token":""})", true,
     R"({"accessToken":"at","expiresAt":1700000000750})", ""},
    {"non-string rotation ignored", 200,
     R"({"access_token":"at","expires_in":1,"refresh_token":5})", true,
     R"({"accessToken":"at","expiresAt":1700000001250})", "old"},
    {"invalid_grant 400", 400, R"({"error":"invalid_grant"})", true, "null", nullptr},
    {"invalid_grant wins over a token", 200,
     R"({"error":"invalid_grant","access_token":"at","expires_in":60})", true, "null", nullptr},
    {"other error", 400, R"({"error":"invalid_request"})", false, "Token refresh failed (HTTP 400)",
     "old"},
    {"401 empty body", 401, "", false, "Token refresh failed (HTTP 401)", "old"},
    {"503 html", 503, "<html><body>down</body></html>", false, "Token refresh failed (HTTP 503)",
     "old"},
    {"307 redirect", 307, "", false, "Token refresh failed (HTTP 307)", "old"},
    {"expires_in as string", 200, R"({"access_token":"at","expires_in":"3600"})", false,
     "Token refresh failed (HTTP 200)", "old"},
    {"expires_in zero", 200, R"({"access_token":"at","expires_in":0})", false,
     "Token refresh failed (HTTP 200)", "old"},
    {"expires_in negative", 200, R"({"access_token":"at","expires_in":-1})", false,
     "Token refresh failed (HTTP 200)", "old"},
    {"expires_in boolean", 200, R"({"access_token":"at","expires_in":true})", false,
     "Token refresh failed (HTTP 200)", "old"},
    {"empty access token", 200, R"({"access_token":"","expires_in":3600})", false,
     "Token refresh failed (HTTP 200)", "old"},
    {"no access token", 200, R"({"expires_in":3600})", false, "Token refresh failed (HTTP 200)",
     "old"},
    {"array body", 200, R"([{"access_token":"at","expires_in":3600}])", false,
     "Token refresh failed (HTTP 200)", "old"},
    {"huge expires_in", 200, R"({"access_token":"at","expires_in":1e300})", true,
     R"({"accessToken":"at","expiresAt":9223372036854775807})", "old"},
};

// invalid_grant ends the session whatever the status, even beside a usable access token. Otherwise
// a success needs a 2xx status, a token that is not empty and a positive number for expires_in;
// other replies fail and keep the session. An expiry too large for the result, such as 1e300
// seconds, is held at 9223372036854775807, the largest signed 64-bit value.
TEST_F(Session, every_answer_of_the_token_endpoint) {
    for (const auto& c : kAnswers) {
        SCOPED_TRACE(c.name);
        // Stored anew for each case, since the one before may have rotated or deleted the token.
        store("old");
        // The fake keeps the requests of earlier cases, so the next one's index is the count
        // before the refresh.
        const auto requestIndex = platform.http->requests.size();
        refresh("r");
        platform.http->respond(requestIndex, c.status, c.body);
        EXPECT_EQ(lastScript(), authAck("r", c.ok, c.third));
        auto record = stored();
        if (c.storedToken) {
            ASSERT_TRUE(record.has_value());
            EXPECT_TRUE(record->refreshToken == c.storedToken);
            // Rotation replaces the token alone; the endpoint and the client id are carried over.
            EXPECT_EQ(record->tokenEndpoint, kEndpoint);
            EXPECT_EQ(record->clientId, "c");
        } else {
            EXPECT_FALSE(record.has_value());
        }
    }
}

// A timeout says nothing about the token, so the session stays and a later refresh can try again.
TEST_F(Session, transport_errors_keep_the_session) {
    store("old");
    refresh("r");
    platform.http->complete(0, Error{ErrorCode::transport, "timed out"});
    EXPECT_EQ(lastScript(), authAck("r", false, "Token refresh transport error"));
    EXPECT_TRUE(stored()->refreshToken == "old");
}

TEST_F(Session, oversized_answer_is_not_read) {
    store("old");
    refresh("r");
    // The body would pass by itself; the flag set beside it turns the reply into a failure, though
    // the status is 200.
    platform.http->complete(0,
                            HttpResponse{200, R"({"access_token":"at","expires_in":3600})", true});
    EXPECT_EQ(lastScript(), authAck("r", false, "Token refresh failed (HTTP 200)"));
}

TEST_F(Session, refused_persist_drops_the_access_token) {
    store("old");
    refresh("r");
    // Set after the refresh has read the session, so it is the write of the rotated token that
    // fails. The access token is withheld then, because the keyring still holds the token that was
    // just replaced.
    platform.store->refuseAdd = true;
    platform.http->respond(0, 200,
                           R"({"access_token":"at","expires_in":3600,"refresh_token":"new"})");
    EXPECT_EQ(lastScript(), authAck("r", false, "Could not persist refreshed session"));
    EXPECT_EQ(scripts().back().find("\"at\""), std::string::npos);
}

TEST_F(Session, expires_at_is_taken_when_the_answer_is_handled) {
    store("old");
    refresh("r");
    // The clock moves between request and reply. 1,800,000,000.5 s plus 10.0009 s is
    // 1,800,000,010,500.9 ms, and the fraction is cut off, not rounded up to 501.
    platform.clock->now = 1'800'000'000.5;
    platform.http->respond(0, 200, R"({"access_token":"at","expires_in":10.0009})");
    EXPECT_EQ(lastScript(),
              authAck("r", true, R"({"accessToken":"at","expiresAt":1800000010500})"));
}

// The reply is a full success with a rotated token, but storing it would sign the user in again
// after they signed out. The refresh is answered with null and writes nothing.
TEST_F(Session, sign_out_during_refresh_wins_over_success) {
    store("old");
    refresh("r");
    signOut("o");
    platform.http->respond(0, 200,
                           R"({"access_token":"at","expires_in":3600,"refresh_token":"new"})");
    EXPECT_EQ(scripts(),
              (std::vector<std::string>{authAck("o", true, ""), authAck("r", true, "null")}));
    EXPECT_EQ(platform.store->item, std::nullopt);
}

// invalid_grant normally deletes the stored session. Here it speaks of the token "old", which the
// save has already replaced, so deleting would throw away the new login.
TEST_F(Session, save_during_refresh_keeps_the_new_session_against_invalid_grant) {
    store("old");
    refresh("r");
    save("s", "fresh");
    platform.http->respond(0, 400, R"({"error":"invalid_grant"})");
    EXPECT_EQ(lastScript(), authAck("r", true, "null"));
    EXPECT_TRUE(stored()->refreshToken == "fresh");
}

TEST_F(Session, two_refreshes_with_rotation_run_to_the_end) {
    store("old");
    refresh("r1");
    refresh("r2");
    // Both were sent before either reply, so both carry the token "old".
    ASSERT_EQ(platform.http->requests.size(), 2u);
    platform.http->respond(0, 200,
                           R"({"access_token":"a1","expires_in":60,"refresh_token":"rotated"})");
    scripts();
    EXPECT_TRUE(stored()->refreshToken == "rotated");
    // The second request carried the old token, which the endpoint now refuses.
    platform.http->respond(1, 400, R"({"error":"invalid_grant"})");
    EXPECT_EQ(lastScript(), authAck("r2", true, "null"));
    // Unlike a save, a rotation does not shield the session from a refresh already under way: the
    // second reply still deletes it.
    EXPECT_EQ(platform.store->item, std::nullopt);
}

TEST_F(Session, released_controller_gets_no_answer_and_the_store_is_untouched) {
    store("old");
    refresh("r");
    const auto before = platform.store->item;
    // store() sets the item directly, so these counts hold just what the controller itself did.
    const int writes = platform.store->adds + platform.store->deletes;
    controller.reset();
    platform.http->respond(0, 400, R"({"error":"invalid_grant"})");
    // The reply leaves not even a queued task behind. invalid_grant is used because with a living
    // controller it would have deleted the item.
    EXPECT_EQ(platform.queue->drain(), 0u);
    EXPECT_EQ(platform.store->item, before);
    EXPECT_EQ(platform.store->adds + platform.store->deletes, writes);
}

TEST(SessionRecordFormat, reads_any_order_and_escapes_and_rejects_non_strings) {
    auto record =
        SessionRecord::parse(R"({"tokenEndpoint":"https:\/\/a\/t","refreshToken":"r\u00e9"})");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->tokenEndpoint, "https://a/t");
    EXPECT_TRUE(record->refreshToken == "r\xC3\xA9");
    EXPECT_EQ(record->clientId, "");
    // The unknown member n is enough to refuse the record because its value is no string; an
    // unknown string member is accepted.
    EXPECT_FALSE(SessionRecord::parse(R"({"refreshToken":"r","tokenEndpoint":"e","n":null})"));
    // Text after the closing brace refuses the record too, although the object before it is
    // complete.
    EXPECT_FALSE(SessionRecord::parse(R"({"refreshToken":"r","tokenEndpoint":"e"} x)"));
    EXPECT_FALSE(SessionRecord::parse(""));
    // The members are written in alphabetical order, which is also the order in which nlohmann's
    // json dumps them; the comparison below depends on that.
    EXPECT_TRUE(*(SessionRecord{"r", "e", "c"}.serialize()) ==
                R"({"clientId":"c","refreshToken":"r","tokenEndpoint":"e"})");
    // Written exactly as before the record's text was wiped, escapes included.
    const std::string odd = "r\"\\/\n\x01\x7F\xC3\xA9\xF0\x9F\x98\x80";
    EXPECT_TRUE(*(SessionRecord{odd, odd, odd}.serialize()) ==
                json({{"refreshToken", odd}, {"tokenEndpoint", odd}, {"clientId", odd}}).dump());
    // Text that is no valid UTF-8 gives an empty result and not an exception, which a save reports
    // as a failed write.
    EXPECT_FALSE((SessionRecord{"\xFF", "e", "c"}.serialize().has_value()));
}

}  // namespace
}  // namespace quillora::test

/*
 * Posts page messages to the controller that the panel fixture builds, then reads the fakes for
 * desktop, HTTP, keyring store and clock to see what they caused. A message has to pass the
 * channel name, a body that is an object and a known string as its type before a handler reads
 * further members. Dropped messages leave no trace, while accepted ones show as an opened link, a
 * request, a changed session or a script run in the page. Auth answers come through the platform's
 * queue, and scripts() lets that queue run before it returns what the page was given.
 */
#include "support/LoadedPanel.h"
#include "support/PanelMessages.h"

namespace quillora::test {
namespace {

using nlohmann::json;

// Nothing at all happens for a dropped message: no answer, no side effect.
class Router : public PanelFixture {
  protected:
    // Compares with the fixture's starting state, so a test that uses it may post nothing that is
    // meant to succeed. The scripts are fetched first so that queued work has run before the other
    // fakes are read.
    void expectNothingHappened() {
        EXPECT_TRUE(scripts().empty());
        EXPECT_TRUE(platform.desktop->openedURLs.empty());
        EXPECT_TRUE(platform.http->requests.empty());
        EXPECT_EQ(platform.store->adds + platform.store->deletes, 0);
        // A sign-out raises the generation even with nothing stored, so one that slipped through
        // shows here although the store had no item to lose.
        EXPECT_EQ(controller->authGeneration(), 0);
        EXPECT_FALSE(std::filesystem::exists(temp.path() / "Downloads"));
    }
};

TEST_F(Router, drops_malformed_messages) {
    // Each pair is a channel and a body. Sign-out serves as the probe because it needs no other
    // member: with the exact channel and type it would take effect. The pairs vary the channel's
    // spelling, the kind of body, the kind and spelling of the type, and at the end a link that is
    // missing, not a string or plain http.
    const std::vector<std::pair<std::string, json>> dropped = {
        {"Quillora", {{"type", "auth-sign-out"}}},
        {"quillora ", {{"type", "auth-sign-out"}}},
        {"other", {{"type", "auth-sign-out"}}},
        {"quillora", json::object()},
        {"quillora", json::array({{{"type", "auth-sign-out"}}})},
        {"quillora", "auth-sign-out"},
        {"quillora", nullptr},
        {"quillora", 5},
        {"quillora", true},
        {"quillora", {{"ackId", "a"}}},
        {"quillora", {{"type", 5}}},
        {"quillora", {{"type", nullptr}}},
        {"quillora", {{"type", json::array({"auth-sign-out"})}}},
        {"quillora", {{"type", "Auth-Sign-Out"}}},
        {"quillora", {{"type", "auth-signout"}}},
        {"quillora", {{"type", "IMPORT-MEDIA"}, {"name", "a.mp4"}, {"base64", "AA=="}}},
        {"quillora", {{"type", "importmedia"}, {"name", "a.mp4"}, {"base64", "AA=="}}},
        {"quillora", {{"type", "auth-sign-out "}}},
        {"quillora", {{"type", ""}}},
        {"quillora", {{"type", "open-external"}}},
        {"quillora", {{"type", "open-external"}, {"url", 5}}},
        {"quillora", {{"type", "open-external"}, {"url", nullptr}}},
        {"quillora", {{"type", "open-external"}, {"url", json::object()}}},
        {"quillora", {{"type", "open-external"}, {"url", "http://www.quillora.test/"}}},
    };
    for (const auto& [channel, body] : dropped) {
        SCOPED_TRACE(channel + " " + body.dump());
        post(body, channel);
    }
    // Checked once for the whole batch: the fakes add up what they see, so a single message that
    // got through would still show.
    expectNothingHappened();
}

// The HTTP fake gets no reply in this test, so the upload and the refresh stay open to the end.
// That is why six messages give just three answers.
TEST_F(Router, each_type_reaches_its_handler) {
    post({{"type", "open-external"}, {"url", "https://www.quillora.test/a?b#c"}, {"ackId", "x"}});
    post({{"type", "import-media"}, {"ackId", "i1"}, {"name", "a.mp4"}, {"base64", "AAEC"}});
    post({{"type", "upload-put"},
          {"ackId", "u1"},
          {"url", "https://quillora.test/u"},
          {"contentType", "video/mp4"},
          {"base64", "AAEC"}});
    post({{"type", "auth-save"},
          {"ackId", "s1"},
          {"refreshToken", "r"},
          {"tokenEndpoint", "https://auth.quillora.test/token"}});
    post({{"type", "auth-refresh"}, {"ackId", "r1"}});
    post({{"type", "auth-sign-out"}, {"ackId", "o1"}});
    // The import answers at once; the session answers after the keyring's, in order.
    const auto& evaluated = scripts();

    EXPECT_EQ(platform.desktop->openedURLs,
              std::vector<std::string>{"https://www.quillora.test/a?b#c"});
    // The upload was posted before the refresh, so its PUT comes first. The refresh finds a token
    // to send because the save ahead of it has already been stored.
    ASSERT_EQ(platform.http->requests.size(), 2u);
    EXPECT_EQ(platform.http->requests[0].request.method, "PUT");
    EXPECT_EQ(platform.http->requests[1].request.method, "POST");
    // One step for the save and one for the sign-out; the refresh does not count.
    EXPECT_EQ(controller->authGeneration(), 2);
    EXPECT_EQ(platform.store->item, std::nullopt);
    // The import, the save and the sign-out. The link is never answered, though it carried an
    // ackId, and u1 and r1 still wait for their HTTP replies.
    ASSERT_EQ(evaluated.size(), 3u);
    EXPECT_EQ(evaluated[0], "window.__quilloraImportAck && window.__quilloraImportAck('i1', true)");
    EXPECT_EQ(evaluated[1], authAck("s1", true, ""));
    EXPECT_EQ(evaluated[2], authAck("o1", true, ""));
}

// Scheme and host are matched without regard to case and a port is allowed, yet the desktop gets
// the link exactly as the page wrote it. The ackId and the extra member change nothing.
TEST_F(Router, open_external_opens_once_and_never_answers) {
    post({{"type", "open-external"},
          {"url", "HTTPS://WWW.QUILLORA.TEST:8443/p"},
          {"ackId", "a1"},
          {"extra", json::array({1, 2})}});
    EXPECT_EQ(platform.desktop->openedURLs,
              std::vector<std::string>{"HTTPS://WWW.QUILLORA.TEST:8443/p"});
    EXPECT_TRUE(scripts().empty());
}

// The allowance starts at LinkPolicy::burst, regains LinkPolicy::perSecond with each second of the
// fake clock and is capped at the burst. Each loop posts 300 links while the clock stands still,
// so 300 must stay above the burst for the limit to be reached.
TEST_F(Router, links_open_at_a_human_pace) {
    const json link = {{"type", "open-external"}, {"url", "https://www.quillora.test/"}};
    const auto opened = [&] { return platform.desktop->openedURLs.size(); };
    for (int i = 0; i < 300; ++i) post(link);
    EXPECT_EQ(opened(), static_cast<std::size_t>(LinkPolicy::burst));

    platform.clock->now += 1;
    for (int i = 0; i < 300; ++i) post(link);
    // The first loop emptied the allowance, so this one opens just what a single second gave back.
    EXPECT_EQ(opened(), static_cast<std::size_t>(LinkPolicy::burst + LinkPolicy::perSecond));

    // A long pause gives back the burst, no more.
    platform.clock->now += 3600;
    for (int i = 0; i < 300; ++i) post(link);
    EXPECT_EQ(opened(), static_cast<std::size_t>(2 * LinkPolicy::burst + LinkPolicy::perSecond));

    // Refused links take nothing from the allowance.
    platform.clock->now += 3600;
    for (int i = 0; i < 300; ++i) post({{"type", "open-external"}, {"url", "https://evil.test/"}});
    // One link is enough as proof: had the 300 refused ones been charged, the allowance would be
    // empty and this one would not open.
    post(link);
    EXPECT_EQ(opened(),
              static_cast<std::size_t>(2 * LinkPolicy::burst + LinkPolicy::perSecond + 1));

    // A clock set back neither refills nor stops the links for good.
    platform.clock->now -= 86400;
    for (int i = 0; i < 300; ++i) post(link);
    const auto afterSetBack = opened();
    // At most burst - 1 links were left after the single one above, and 2 * burst + perSecond + 1
    // plus burst - 1 gives 3 * burst + perSecond. Any refill from the clock's jump would go past
    // that.
    EXPECT_LE(afterSetBack,
              static_cast<std::size_t>(3 * LinkPolicy::burst + LinkPolicy::perSecond));
    platform.clock->now += 1;
    post(link);
    // One second after the jump a link opens again, so the time of the last refill must follow the
    // clock back. Otherwise links would stay shut until the lost day had passed.
    EXPECT_EQ(opened(), afterSetBack + 1);
    EXPECT_TRUE(scripts().empty());
}

// A missing id and a numeric one are both answered with an empty id. The second sign-out finds the
// store already empty and still succeeds and raises the generation.
TEST_F(Router, sign_out_without_string_id_still_signs_out) {
    platform.store->item =
        R"({"refreshToken":"r","tokenEndpoint":"https://auth.quillora.test/t","clientId":""})";
    post({{"type", "auth-sign-out"}});
    post({{"type", "auth-sign-out"}, {"ackId", 42}});
    EXPECT_EQ(scripts(), (std::vector<std::string>{authAck("", true, ""), authAck("", true, "")}));
    EXPECT_EQ(controller->authGeneration(), 2);
    EXPECT_EQ(platform.store->item, std::nullopt);
}

TEST_F(Router, unread_members_never_get_in_the_way) {
    // Whatever else the body holds, the upload handler reads its own members.
    post({{"type", "upload-put"},
          {"url", "https://quillora.test/u"},
          {"contentType", ""},
          {"base64", ""},
          {"unrelated", {{"nested", true}}}});
    // An empty content type and empty data do not stop the upload, and neither does the missing
    // ackId; the header is sent with an empty value.
    ASSERT_EQ(platform.http->requests.size(), 1u);
    EXPECT_EQ(platform.http->requests[0].request.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", ""}}));
}

// A body that records which members were asked for, in order.
class RecordingBody final : public MessageBody {
  public:
    // Wraps a real body, so the controller gets genuine answers while the questions are noted.
    explicit RecordingBody(json value) : json_(MessageBody::fromJSON(std::move(value))) {}
    bool isObject() override { return json_->isObject(); }
    std::optional<PageMember> member(std::string_view key) override {
        // Noted before the lookup, so that asking for an absent member counts as well.
        asked.emplace_back(key);
        return json_->member(key);
    }
    std::vector<std::string> asked;

  private:
    std::shared_ptr<MessageBody> json_;
};

TEST_F(Router, reads_type_first_then_only_the_members_of_that_type) {
    // Every body also holds members no route reads.
    const auto with = [](json body) {
        body["extra"] = json::array({1, 2, 3});
        body["ackIds"] = "x";
        body["Base64"] = "AAAA";
        return body;
    };
    struct Case {
        json body;
        std::vector<std::string> asked;
    };
    // The bodies lack members their handler wants, and the lists still name them: a handler goes
    // on asking after a miss. An unknown type, or one that is not a string, ends the reading at
    // "type", and a body that is an array is not asked for anything.
    const std::vector<Case> cases = {
        {with({{"type", "open-external"}, {"url", "https://evil.test/"}}), {"type", "url"}},
        {with({{"type", "import-media"}}), {"type", "ackId", "name", "base64", "data"}},
        {with({{"type", "upload-put"}}), {"type", "ackId", "url", "contentType", "base64", "data"}},
        {with({{"type", "auth-save"}}),
         {"type", "ackId", "refreshToken", "tokenEndpoint", "clientId"}},
        {with({{"type", "auth-refresh"}}), {"type", "ackId"}},
        {with({{"type", "auth-sign-out"}}), {"type", "ackId"}},
        {with({{"type", "no-such-type"}, {"ackId", "a"}}), {"type"}},
        {with({{"type", 5}, {"ackId", "a"}}), {"type"}},
        {with({{"ackId", "a"}}), {"type"}},
        {json::array({"import-media"}), {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.body.dump());
        auto body = std::make_shared<RecordingBody>(testCase.body);
        // Called directly instead of through post(), because the test has to keep hold of the body
        // to read its record afterwards.
        controller->userContentController({"quillora", body});
        EXPECT_EQ(body->asked, testCase.asked);
    }
}

// An ackId of another kind becomes an empty id and the work goes ahead. A name or base64 of
// another kind fails the import under its own id, and a link of another kind is dropped without an
// answer.
TEST_F(Router, read_members_of_another_kind_keep_their_handlers_rules) {
    // Arrays and objects where a string belongs are never converted: the
    // handler sees a member of another kind and answers as it always did.
    post({{"type", "import-media"},
          {"ackId", json::array({"a"})},
          {"name", "a.mp4"},
          {"base64", "AAEC"}});
    post(
        {{"type", "import-media"}, {"ackId", "n"}, {"name", {{"0", "a.mp4"}}}, {"base64", "AAEC"}});
    post({{"type", "import-media"},
          {"ackId", "b"},
          {"name", "b.mp4"},
          {"base64", json::array({"AAEC"})}});
    post({{"type", "open-external"}, {"url", json::array({"https://www.quillora.test/"})}});
    post({{"type", "auth-sign-out"}, {"ackId", {{"id", "o"}}}});
    EXPECT_EQ(scripts(), (std::vector<std::string>{
                             WorkflowExtensionViewController::importAckScript("", true),
                             WorkflowExtensionViewController::importAckScript("n", false),
                             WorkflowExtensionViewController::importAckScript("b", false),
                             authAck("", true, ""),
                         }));
    EXPECT_TRUE(platform.desktop->openedURLs.empty());
}

TEST_F(Router, large_strings_of_other_members_are_read_whole) {
    // 2u << 20 is 2,097,152 characters. The token is handed over as page text beside the JSON, not
    // inside it.
    const std::string token(2u << 20, 't');
    controller->userContentController(
        {"quillora", MessageBody::fromJSON({{"type", "auth-save"},
                                            {"ackId", "s"},
                                            {"tokenEndpoint", "https://auth.quillora.test/token"}},
                                           {{"refreshToken", TextPageString::fromUTF8(token)}})});
    EXPECT_EQ(scripts(), std::vector<std::string>{authAck("s", true, "")});
    ASSERT_TRUE(platform.store->item.has_value());
    // The letter t needs no escape in JSON, so the token must appear in the stored text as one
    // unbroken run; a shortened copy would not match.
    EXPECT_NE(platform.store->item->find(token), std::string::npos);
}

}  // namespace
}  // namespace quillora::test

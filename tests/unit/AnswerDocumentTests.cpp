/*
 * Checks that an answer reaches the document whose message asked for it, and is dropped once the
 * view shows another. Messages are posted with a document token, and the recording web view sorts
 * each script into scripts or droppedScripts by comparing that token with shownDocument. The
 * parametrised test posts a request, changes the shown document, and only then lets the request
 * finish through the steps its table row supplies. A separate test checks that a rotated token is
 * stored although its answer is dropped.
 */
#include <functional>

#include "WorkflowExtension/session/SessionRecord.h"
#include "support/LoadedPanel.h"
#include "support/PanelMessages.h"

namespace quillora::test {
namespace {

using Controller = WorkflowExtensionViewController;
using nlohmann::json;

class AnswerDocumentFixture : public PanelFixture {
  public:
    using PanelFixture::platform;
    void postFrom(DocumentToken document, json body) {
        controller->userContentController(
            {"quillora", MessageBody::fromJSON(std::move(body)), document});
    }
    // The top frame commits another document.
    void navigate() { ++web().shownDocument; }
    void storeSession(const std::string& token) {
        platform.store->item =
            std::string(SessionRecord{token, "https://auth.quillora.test/oauth/token", "c"}
                            .serialize()
                            ->view());
    }
    // Drains the main queue after each job, so that import work queued from the main thread in
    // answer to one job is picked up by the next turn of the loop.
    void runImports() {
        while (platform.imports->runNext()) platform.queue->drain();
    }
};

// A request that is answered after the view may have moved on.
struct LateAnswer {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    json body;
    std::string answer;
    // Lets the request end.
    std::function<void(AnswerDocumentFixture&)> finish;
};

void PrintTo(const LateAnswer& answer, std::ostream* out) { *out << answer.name; }

const LateAnswer kLateAnswers[] = {
    {"import_behind_another",
     {{"type", "import-media"}, {"ackId", "i"}, {"name", "i.bin"}, {"base64", "aQ=="}},
     Controller::importAckScript("i", true),
     [](AnswerDocumentFixture& t) { t.runImports(); }},
    {"upload",
     {{"type", "upload-put"},
      {"ackId", "u"},
      {"url", "https://quillora.test/u"},
      {"contentType", ""},
      {"base64", "dQ=="}},
     Controller::uploadAckScript("u", true, 201),
     [](AnswerDocumentFixture& t) { t.platform.http->respond(0, 201, ""); }},
    {"refused_upload",
     {{"type", "upload-put"}, {"ackId", "r"}},
     Controller::uploadAckScript("r", false, 0),
     [](AnswerDocumentFixture&) {}},
    {"save",
     {{"type", "auth-save"},
      {"ackId", "s"},
      {"refreshToken", "rt-saved"},
      {"tokenEndpoint", "https://auth.quillora.test/oauth/token"}},
     authAck("s", true, ""),
     [](AnswerDocumentFixture& t) { t.platform.keychain->runNext(); }},
    {"refresh",
     {{"type", "auth-refresh"}, {"ackId", "f"}},
     authAck("f", true, R"({"accessToken":"at-1","expiresAt":1700003600250})"),
     [](AnswerDocumentFixture& t) {
         // The order matters: the keyring read runs first, and draining hands its result to the
         // main thread, which sends the request that respond(0) answers. The second drain takes in
         // that answer, and the last job writes the rotated token.
         t.platform.keychain->runNext();
         t.platform.queue->drain();
         // 3600 seconds on top of the fake clock's 1700000000.25 give the 1700003600250
         // milliseconds in the expected answer.
         t.platform.http->respond(
             0, 200, R"({"access_token":"at-1","expires_in":3600,"refresh_token":"rt-2"})");
         t.platform.queue->drain();
         t.platform.keychain->runNext();
     }},
    {"sign_out",
     {{"type", "auth-sign-out"}, {"ackId", "o"}},
     authAck("o", true, ""),
     [](AnswerDocumentFixture& t) { t.platform.keychain->runNext(); }},
};

class AnswerDocument : public AnswerDocumentFixture,
                       public testing::WithParamInterface<LateAnswer> {};

INSTANTIATE_TEST_SUITE_P(EachKind, AnswerDocument, testing::ValuesIn(kLateAnswers),
                         [](const auto& each) { return std::string(each.param.name); });

TEST_P(AnswerDocument, reaches_only_the_document_that_asked) {
    storeSession("rt-1");
    // Must be set before anything is posted: a queue that is not held runs its job at once, and
    // the request could finish before the document changes.
    platform.keychain->hold = true;
    platform.imports->hold = true;
    web().shownDocument = 1;
    // A large import ahead keeps a small one waiting.
    controller->userContentController(
        {"quillora",
         MessageBody::fromJSON(
             {{"type", "import-media"}, {"ackId", "ahead"}, {"name", "ahead.bin"}},
             {{"base64",
               TextPageString::fromUTF8(std::string(Controller::importSliceLength, 'A'))}}),
         1});
    postFrom(1, GetParam().body);
    navigate();
    GetParam().finish(*this);
    runImports();
    scripts();
    // The streamed front() is evaluated only when the check fails, so an empty list is never read.
    EXPECT_TRUE(web().scripts.empty()) << web().scripts.front();
    EXPECT_NE(
        std::find(web().droppedScripts.begin(), web().droppedScripts.end(), GetParam().answer),
        web().droppedScripts.end());

    // The document shown now is answered as usual.
    web().droppedScripts.clear();
    // The shown document started at 1 and navigate() raised it to 2, so this request comes from
    // the current one.
    postFrom(2,
             {{"type", "import-media"}, {"ackId", "next"}, {"name", "n.bin"}, {"base64", "bg=="}});
    runImports();
    EXPECT_EQ(scripts(), std::vector<std::string>{Controller::importAckScript("next", true)});
    EXPECT_TRUE(web().droppedScripts.empty());
}

TEST_F(AnswerDocumentFixture, a_refresh_whose_answer_is_dropped_still_keeps_the_rotated_token) {
    // The vendor has retired the old token: the new one must be kept even when
    // nobody is left to hear the answer.
    storeSession("rt-1");
    web().shownDocument = 1;
    postFrom(1, {{"type", "auth-refresh"}, {"ackId", "f"}});
    navigate();
    // Nothing is held here, so the keyring read ran while the message was posted; draining now
    // sends request 0, although its document has already gone.
    platform.queue->drain();
    platform.http->respond(0, 200,
                           R"({"access_token":"at-1","expires_in":60,"refresh_token":"rt-2"})");
    scripts();
    const auto stored = SessionRecord::parse(platform.store->item.value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refreshToken, "rt-2");
    EXPECT_TRUE(web().scripts.empty());
    // Shows that the answer was still made and then dropped, not left out.
    EXPECT_EQ(web().droppedScripts.size(), 1u);
}

}  // namespace
}  // namespace quillora::test

/*
 * Drives an upload with doubles for its queue and network, and compares the answers it gives with
 * the text its budget holds. An accepted body becomes a request at once and keeps its text in the
 * budget. When the request completes, the answer is only posted, so a test has to drain the queue
 * before it sees the answer or the released text. A refused body is answered inside the put
 * itself.
 */
#include <gtest/gtest.h>

#include "WorkflowExtension/upload/SignedUpload.h"
#include "support/TestPlatform.h"
#include "support/TestSettings.h"

namespace quillora::test {
namespace {

using nlohmann::json;

struct Answered {
    std::string ackId;
    DocumentToken document;
    bool ok;
    std::int64_t status;
    // Lets whole vectors be compared, so a missing, repeated or reordered answer fails a test too.
    bool operator==(const Answered&) const = default;
};

// The upload on its own: doubles for the queue and the network, answers recorded.
class SignedUploadAlone : public ::testing::Test {
  protected:
    static constexpr DocumentToken kDocument = 7;

    SignedUploadAlone() {
        upload = SignedUpload::create(platform.queue, platform.http, settings, budget,
                                      [this](const ReplyTo& to, bool ok, std::int64_t status) {
                                          EXPECT_TRUE(platform.queue->isMainThread());
                                          answers.push_back({to.ackId, to.document, ok, status});
                                      });
    }

    static json valid(const std::string& id) {
        return {{"ackId", id},
                {"url", "https://storage.upload.test/o?sig=1"},
                {"contentType", "video/mp4"},
                {"base64", "aGVsbG8="}};
    }
    void put(json body) { upload->put(body, {}, kDocument); }

    TestPlatform platform;
    Settings settings = testSettings();
    std::shared_ptr<PendingTextBudget> budget = std::make_shared<PendingTextBudget>(1 << 20);
    std::vector<Answered> answers;
    // Declared last and so destroyed first, while the answers its callback writes to still exist.
    std::shared_ptr<SignedUpload> upload;
};

TEST_F(SignedUploadAlone,
       the_servers_answer_decides_ok_and_status_and_the_text_is_held_until_then) {
    struct Case {
        std::optional<long> status;  // none: a transport error
        bool ok;
        std::int64_t reported;
    };
    // Both edges of the 2xx range: 200 and 299 are ok, 199 and 300 are not. Without a response
    // there is no status to pass on, and 0 is reported.
    const Case cases[] = {{200, true, 200},  {204, true, 204},        {299, true, 299},
                          {199, false, 199}, {300, false, 300},       {403, false, 403},
                          {500, false, 500}, {std::nullopt, false, 0}};
    std::vector<Answered> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        put(valid("u" + std::to_string(i)));
        expected.push_back({"u" + std::to_string(i), kDocument, cases[i].ok, cases[i].reported});
    }
    ASSERT_EQ(platform.http->requests.size(), std::size(cases));
    // The budget counts the Base64 text as it came, not the decoded bytes: 8 cases of 8 characters
    // hold 64.
    EXPECT_EQ(budget->held(), std::size(cases) * std::string("aGVsbG8=").size());

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].status) {
            platform.http->respond(i, *cases[i].status, "ignored");
        } else {
            platform.http->complete(i, Error{ErrorCode::transport, "connection reset"});
        }
    }
    // Answered on the main thread, where the text is released too.
    EXPECT_TRUE(answers.empty());
    EXPECT_NE(budget->held(), 0u);
    platform.queue->drain();
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(budget->held(), 0u);
}

TEST_F(SignedUploadAlone, refusals_are_answered_at_once_send_nothing_and_hold_no_text) {
    json cases[] = {valid("1"), valid("2"), valid("3"), valid("4"), valid("5"), valid("6")};
    cases[0]["url"] = "https://elsewhere.test/o";
    // The right host, but not over https.
    cases[1]["url"] = "http://storage.upload.test/o";
    cases[2]["contentType"] = 5;
    cases[3].erase("base64");
    // Without its pad the text has 7 characters, which is no multiple of four.
    cases[4]["base64"] = "aGVsbG8";
    // Eight characters again, but with a pad in the middle.
    cases[5]["base64"] = "aGVs=G8=";
    for (auto& body : cases) put(body);
    // With no id to echo, the refusal still goes out, under an empty one.
    put({{"url", "https://storage.upload.test/o"}});

    EXPECT_TRUE(platform.http->requests.empty());
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_EQ(platform.queue->pending(), 0u);
    EXPECT_EQ(answers, (std::vector<Answered>{{"1", kDocument, false, 0},
                                              {"2", kDocument, false, 0},
                                              {"3", kDocument, false, 0},
                                              {"4", kDocument, false, 0},
                                              {"5", kDocument, false, 0},
                                              {"6", kDocument, false, 0},
                                              {"", kDocument, false, 0}}));
}

TEST_F(SignedUploadAlone, a_request_ending_after_the_upload_went_is_neither_answered_nor_posted) {
    put(valid("late"));
    // Request 0 is still open here. Its completion must cope with the upload being gone and post
    // nothing, so the drain below runs 0 tasks.
    upload.reset();
    platform.http->respond(0, 200, "");
    EXPECT_EQ(platform.queue->drain(), 0u);
    EXPECT_TRUE(answers.empty());
}

}  // namespace
}  // namespace quillora::test

/*
 * Posts upload messages to a loaded panel and checks both ends of the path: the HTTP request that
 * goes out, and the acknowledgement script that later comes back to the page. A message that fails
 * its checks makes no request and is acknowledged with status zero; an accepted one waits until
 * the test makes platform.http respond or complete. Acknowledgements go through a queue, so they
 * can't be seen in the turn that caused them.
 */
#include "support/LoadedPanel.h"

namespace quillora::test {
namespace {

using Controller = WorkflowExtensionViewController;
using nlohmann::json;

std::string uploadAck(std::string_view id, bool ok, long status) {
    return Controller::uploadAckScript(id, ok, status);
}

class Upload : public PanelFixture {
  protected:
    void upload(json fields) {
        fields["type"] = "upload-put";
        post(std::move(fields));
    }
    // A message that is accepted as it stands, for tests to change one field at a time; the base64
    // text decodes to the five bytes of "hello".
    json valid(const std::string& id) {
        return {{"ackId", id},
                {"url", "https://uploads.quillora.test/o?sig=1"},
                {"contentType", "video/mp4"},
                {"base64", "aGVsbG8="}};
    }
};

TEST_F(Upload, refused_messages_are_answered_later_with_status_zero) {
    json cases[] = {valid("1"), valid("2"), valid("3"), valid("4"),
                    valid("5"), valid("6"), valid("7"), valid("8")};
    // Each case breaks one thing. The less obvious ones are the dot that ends the host, the user
    // name before the host, the space inside the base64, and the last text, whose 7 characters are
    // not a multiple of 4.
    cases[0].erase("url");
    cases[1]["url"] = 3;
    cases[2]["url"] = "https://uploads.quillora.test./o";
    cases[3]["url"] = "https://user@uploads.quillora.test/o";
    cases[4].erase("contentType");
    cases[5]["contentType"] = nullptr;
    cases[6]["base64"] = "aGVs bG8=";
    cases[7]["base64"] = "aGVsbG8";
    for (auto& body : cases) upload(body);
    // Without an ackId there is still an answer, under an empty id.
    post({{"type", "upload-put"}});

    EXPECT_TRUE(web().scripts.empty());  // never in the handler's own turn
    EXPECT_TRUE(platform.http->requests.empty());
    EXPECT_EQ(scripts(),
              (std::vector<std::string>{
                  uploadAck("1", false, 0), uploadAck("2", false, 0), uploadAck("3", false, 0),
                  uploadAck("4", false, 0), uploadAck("5", false, 0), uploadAck("6", false, 0),
                  uploadAck("7", false, 0), uploadAck("8", false, 0), uploadAck("", false, 0)}));
}

TEST_F(Upload, sends_one_put_with_the_decoded_bytes) {
    auto body = valid("u-17");
    // An empty content type is accepted and sent as an empty header, unlike a missing or null one,
    // which is refused.
    body["contentType"] = "";
    upload(body);
    ASSERT_EQ(platform.http->requests.size(), 1u);
    const auto& sent = platform.http->requests[0];
    EXPECT_EQ(sent.request.method, "PUT");
    EXPECT_EQ(sent.request.url, "https://uploads.quillora.test/o?sig=1");
    EXPECT_EQ(sent.request.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", ""}}));
    EXPECT_EQ(sent.request.progressTimeout, std::chrono::seconds(180));
    EXPECT_EQ(sent.body, "hello");
    EXPECT_EQ(sent.request.body->size(), 5u);
    EXPECT_TRUE(scripts().empty());
}

// Large texts are decoded as two halves at once; the body must be the same
// bytes, and a fault in either half, or padding closing the first, refuses it.
TEST_F(Upload, large_text_is_sent_whole_and_refused_for_a_fault_in_either_half) {
    std::string bytes(9u << 20, '\0');
    std::uint32_t x = 88172645u;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<char>(x);
    }
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto encode = [](std::string_view in) {
        std::string out;
        for (std::size_t i = 0; i < in.size(); i += 3) {
            const std::size_t n = std::min<std::size_t>(3, in.size() - i);
            unsigned v = 0;
            for (std::size_t k = 0; k < 3; ++k)
                v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
            // A group of n bytes yields n + 1 letters and then padding: 2 bytes give three letters
            // and one '='.
            for (std::size_t k = 0; k < 4; ++k)
                out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
        }
        return out;
    };
    // The 9437184 generated bytes divide by 3, so these 8 leave 2 over and the text ends in a
    // single '='.
    const std::string tail = "one more";  // padding closes the text
    const std::string text = encode(bytes + tail);
    // Dividing by 8 before multiplying by 4 keeps the split on a border between groups of four:
    // 12582924 characters give 6291460.
    const std::size_t half = text.size() / 8 * 4;

    auto body = valid("big");
    body["base64"] = text;
    upload(body);
    ASSERT_EQ(platform.http->requests.size(), 1u);
    EXPECT_TRUE(platform.http->requests[0].body == bytes + tail);
    EXPECT_EQ(platform.http->requests[0].request.body->size(), bytes.size() + tail.size());

    // Padding at the close of the first half would be valid base64 if that half stood alone, so
    // refusing it takes knowing that more text follows.
    const std::pair<const char*, std::string> refused[] = {
        {"bad character in the first half", std::string(text).replace(17, 1, "*")},
        {"bad character in the second half", std::string(text).replace(half + 4097, 1, "-")},
        {"padding closing the first half", std::string(text).replace(half - 2, 2, "==")},
        {"padding opening the second half", std::string(text).replace(half, 1, "=")},
    };
    for (const auto& [label, bad] : refused) {
        auto badBody = valid(label);
        badBody["base64"] = bad;
        upload(badBody);
    }
    EXPECT_EQ(platform.http->requests.size(), 1u);
    // The good upload is still unanswered, so the four scripts belong to the four refused ones.
    EXPECT_EQ(scripts().size(), 4u);
    for (const auto& script : scripts())
        EXPECT_NE(script.find("', false, 0)"), std::string::npos) << script;
}

TEST_F(Upload, status_decides_ok) {
    const std::pair<long, bool> statuses[] = {{199, false}, {200, true},  {201, true},
                                              {204, true},  {299, true},  {300, false},
                                              {304, false}, {403, false}, {500, false}};
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(statuses); ++i) {
        upload(valid("id" + std::to_string(i)));
        // Request i is the one just posted, since each upload here adds one to the list.
        platform.http->respond(i, statuses[i].first, "ignored body");
        expected.push_back(
            uploadAck("id" + std::to_string(i), statuses[i].second, statuses[i].first));
    }
    upload(valid("t"));
    platform.http->complete(std::size(statuses), Error{ErrorCode::transport, "connection reset"});
    expected.push_back(uploadAck("t", false, 0));
    EXPECT_EQ(scripts(), expected);
}

TEST_F(Upload, released_controller_gets_no_acknowledgement) {
    upload(valid("gone"));
    controller.reset();
    platform.http->respond(0, 200, "");
    EXPECT_EQ(platform.queue->drain(), 0u);
}

TEST_F(Upload, a_request_ending_as_the_panel_goes_holds_nothing_and_is_answered_to_nobody) {
    upload(valid("held"));
    platform.http->respond(0, 201, "");
    std::weak_ptr<Controller> weak = controller;
    controller.reset();
    // The request's end holds the upload weakly, and the upload never holds
    // the controller: both went with the panel.
    EXPECT_TRUE(weak.expired());
    // The acknowledgement was queued before the panel went, so one task still runs here; when the
    // response comes after the reset, as in the test above, nothing is queued.
    EXPECT_EQ(platform.queue->drain(), 1u);
}

TEST_F(Upload, numeric_id_is_empty_and_the_upload_goes_ahead) {
    auto body = valid("x");
    body["ackId"] = 7;
    upload(body);
    platform.http->respond(0, 200, "");
    EXPECT_EQ(scripts(), std::vector<std::string>{uploadAck("", true, 200)});
}

}  // namespace
}  // namespace quillora::test

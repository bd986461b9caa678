// Signed uploads from the page to the storage server and back to the page.

#include "ServicesPanelTest.h"

namespace quillora::e2e {
namespace {

using nlohmann::json;

class PanelUpload : public ServicesPanelTest {};

TEST_F(PanelUpload, the_storage_receives_exactly_the_pages_bytes_and_content_type) {
    server().reset("unused");
    auto panel = openPanel();
    // Not a multiple of three, so the Base64 text ends in padding.
    const std::string bytes = randomBytes(3 * 1024 * 1024 + 2);
    const std::string contentType = "video/mp4; codecs=\"avc1.64001f\"";
    const std::string target = "/upload/bucket/clip.mp4?status=201&X-Goog-Signature=ab%2Fc";

    post(*panel, uploadMessage("up-1", urlOn(kStorageHost, target), contentType, bytes));
    ASSERT_TRUE(waitForAnswer(*panel, "upload", "up-1"));
    const auto answers = answersTo(*panel, "upload", "up-1");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], json::array({"up-1", true, 201}));

    const auto uploads = server().uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].method, "PUT");
    EXPECT_EQ(uploads[0].target, target);
    EXPECT_EQ(uploads[0].contentType, contentType);
    EXPECT_EQ(uploads[0].length, bytes.size());
    EXPECT_EQ(uploads[0].sha256, sha256Hex(bytes));
}

TEST_F(PanelUpload, a_refused_target_is_answered_without_a_request) {
    server().reset("unused");
    auto panel = openPanel();
    // Every host here is in the server's certificate and resolves to it, so a
    // request that should not be sent would arrive.
    const struct {
        const char* what;
        std::string url;
    } refused[] = {
        {"a host outside the vendor", urlOn(kElsewhereHost, "/upload/a?status=201")},
        {"a host ending in the apex without a dot", urlOn(kLookalikeHost, "/upload/b?status=201")},
        {"plain http",
         "http://" + kStorageHost + ":" + std::to_string(server().port()) + "/upload/c?status=201"},
        {"user information", "https://user:pw@" + kStorageHost + ":" +
                                 std::to_string(server().port()) + "/upload/d?status=201"},
    };
    const std::size_t connectionsBefore = server().connectionCount();
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        SCOPED_TRACE(refused[i].what);
        const std::string id = "no-" + std::to_string(i);
        post(*panel, uploadMessage(id, refused[i].url, "application/octet-stream", "bytes"));
        ASSERT_TRUE(waitForAnswer(*panel, "upload", id));
        EXPECT_EQ(answersTo(*panel, "upload", id), std::vector<json>{json::array({id, false, 0})});
    }
    EXPECT_EQ(server().connectionCount(), connectionsBefore);

    // An allowed upload after them: by the time it is answered, anything sent
    // before it would have been seen too.
    post(*panel, uploadMessage("after", urlOn(kMediaHost, "/upload/after?status=200"), "text/plain",
                               "after"));
    ASSERT_TRUE(waitForAnswer(*panel, "upload", "after"));
    EXPECT_EQ(answersTo(*panel, "upload", "after"),
              std::vector<json>{json::array({"after", true, 200})});
    const auto uploads = server().uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].target, "/upload/after?status=200");
}

}  // namespace
}  // namespace quillora::e2e

// Signed uploads from the page to the storage server and back to the page.

#include "ServicesPanelTest.h"

namespace quillora::e2e {
namespace {

using nlohmann::json;

// Each test posts an upload message from the page, waits for the acknowledgement, then compares it
// with what the server recorded. The fixture adds nothing to its base, so the server is shared by
// the whole suite. That is why every test resets it before opening a panel.
class PanelUpload : public ServicesPanelTest {};

// The body is 3,145,730 bytes, which leaves a remainder of 2 when divided by three, so the Base64
// text ends in a single "=". Losing or adding a byte there would change both the length and the
// digest.
TEST_F(PanelUpload, the_storage_receives_exactly_the_pages_bytes_and_content_type) {
    server().reset("unused");
    auto panel = openPanel();
    // Not a multiple of three, so the Base64 text ends in padding.
    const std::string bytes = randomBytes(3 * 1024 * 1024 + 2);
    const std::string contentType = "video/mp4; codecs=\"avc1.64001f\"";
    // The status expected in the answer is the one named in the query. The signature holds an
    // escaped slash, and the target is compared as raw text, so decoding or re-encoding the URL on
    // the way would fail the test.
    const std::string target = "/upload/bucket/clip.mp4?status=201&X-Goog-Signature=ab%2Fc";

    post(*panel, uploadMessage("up-1", urlOn(kStorageHost, target), contentType, bytes));
    ASSERT_TRUE(waitForAnswer(*panel, "upload", "up-1"));
    const auto answers = answersTo(*panel, "upload", "up-1");
    // The wait ends at the first matching answer, so a second one recorded by now shows up only in
    // this count. It also guards the index below.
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

// Each refused URL must be answered with false and status 0, as there is no HTTP response to
// report. Silence would fail the test too, because the page is owed an answer for every message.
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
    // The count runs from the server's start and reset() does not clear it, so only the difference
    // across the loop means anything.
    const std::size_t connectionsBefore = server().connectionCount();
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        SCOPED_TRACE(refused[i].what);
        const std::string id = "no-" + std::to_string(i);
        post(*panel, uploadMessage(id, refused[i].url, "application/octet-stream", "bytes"));
        ASSERT_TRUE(waitForAnswer(*panel, "upload", id));
        EXPECT_EQ(answersTo(*panel, "upload", id), std::vector<json>{json::array({id, false, 0})});
    }
    // Compared before the allowed upload below, which may open a connection of its own.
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

// patternBytes must yield the same bytes as the C++ function of that name, since the tests compare
// digests of the two. The values start 7, 38, 69 and repeat every 256 bytes. The closing `true`
// makes the script's result a plain value instead of the function assigned last.
constexpr const char* kPatternScript = R"JS(
window.patternBytes = (size) => {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + 7) & 255;
  return bytes;
};
// The pattern in chunks of 1 MiB, `extra` bytes more or fewer than `size`.
window.patternStream = (size, extra = 0) => {
  const all = patternBytes(size + Math.max(extra, 0));
  const end = size + extra;
  let offset = 0;
  return new ReadableStream({
    pull(controller) {
      if (offset >= end) return controller.close();
      const next = Math.min(end, offset + (1 << 20));
      controller.enqueue(all.slice(offset, next));
      offset = next;
    },
  }, { highWaterMark: 0 });
};
true)JS";

TEST_F(PanelUpload, a_256_mib_blob_handed_over_as_bytes_arrives_byte_for_byte) {
    server().reset("unused");
    auto panel = openPanel();
    ASSERT_TRUE(panel->evaluate(kPatternScript));
    constexpr std::size_t size = (256u << 20) + 5;
    const std::string target = "/upload/bucket/big.bin?status=200";
    // The page builds the blob itself, so 256 MiB never has to travel inside the script's text.
    // dump() turns the URL into a quoted JavaScript string, and the trailing `, true` replaces the
    // undefined that post() returns.
    ASSERT_TRUE(panel->evaluate("post({type: 'upload-put', ackId: 'blob', url: " +
                                json(urlOn(kStorageHost, target)).dump() +
                                ", contentType: 'video/mp4', data: new Blob([patternBytes(" +
                                std::to_string(size) + ")])}), true"));
    ASSERT_TRUE(waitForAnswer(*panel, "upload", "blob"));
    EXPECT_EQ(answersTo(*panel, "upload", "blob"),
              std::vector<json>{json::array({"blob", true, 200})});
    const auto uploads = server().uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].length, size);
    EXPECT_EQ(uploads[0].contentType, "video/mp4");
    EXPECT_EQ(uploads[0].sha256, sha256Hex(patternBytes(size)));
}

// A stream has a length only when the page states it; one that ends short of
// it or runs past it is never completed with other bytes.
TEST_F(PanelUpload, a_stream_is_sent_only_at_the_length_the_page_stated) {
    server().reset("unused");
    auto panel = openPanel();
    ASSERT_TRUE(panel->evaluate(kPatternScript));
    // 3,145,729 bytes: three full chunks of 1 MiB and a last chunk of one byte.
    constexpr std::size_t size = (3u << 20) + 1;
    struct Case {
        const char* id;
        // A JavaScript expression, pasted unquoted into the script and evaluated in the page.
        std::string data;
        std::string size;  // the message's "size", or empty for none
        bool sent;
    };
    const std::string n = std::to_string(size);
    // With 3,145,729 stated, "short" yields 3,145,728 bytes and "long" 3,145,730, the nearest
    // misses on either side. "much-longer" runs a whole extra chunk past the stated size.
    for (const auto& c : std::vector<Case>{
             {"exact", "patternStream(" + n + ")", n, true},
             {"response", "new Response(patternStream(" + n + "))", n, true},
             {"unsized", "patternStream(" + n + ")", "", false},
             {"short", "patternStream(" + n + ", -1)", n, false},
             {"long", "patternStream(" + n + ", 1)", n, false},
             {"much-longer", "patternStream(" + n + ", 1 << 20)", n, false},
         }) {
        SCOPED_TRACE(c.id);
        // Clears the previous case's upload, so the checks below see this case alone.
        server().reset("unused");
        const std::string target = std::string("/upload/bucket/") + c.id + "?status=201";
        ASSERT_TRUE(panel->evaluate("post({type: 'upload-put', ackId: '" + std::string(c.id) +
                                    "', url: " + json(urlOn(kStorageHost, target)).dump() +
                                    ", contentType: 'application/octet-stream', data: " + c.data +
                                    (c.size.empty() ? "" : ", size: " + c.size) + "}), true"));
        ASSERT_TRUE(waitForAnswer(*panel, "upload", c.id));
        const auto answers = answersTo(*panel, "upload", c.id);
        ASSERT_EQ(answers.size(), 1u);
        if (c.sent) {
            EXPECT_EQ(answers[0], json::array({c.id, true, 201}));
            const auto uploads = server().uploads();
            ASSERT_EQ(uploads.size(), 1u);
            EXPECT_EQ(uploads[0].sha256, sha256Hex(patternBytes(size)));
        } else {
            EXPECT_EQ(answers[0], json::array({c.id, false, 0}));
            // The stated length may already have been announced when the stream turns out wrong,
            // so the server must not have recorded a finished upload either.
            EXPECT_TRUE(server().uploads().empty()) << "a body of other bytes was completed";
        }
    }
}

}  // namespace
}  // namespace quillora::e2e

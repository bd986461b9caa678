// Bytes the page's own process decoded: the import copies them into place, the
// upload sends them from their memory, and the tray shows an import that takes
// a while.
#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "ImportStagingAlone.h"
#include "WorkflowExtension/upload/SignedUpload.h"
#include "quillora/platform/SealedMemory.h"
#include "support/LoadedPanel.h"
#include "support/TemporaryDirectory.h"
#include "support/TestPlatform.h"
#include "support/TestSettings.h"

namespace quillora::test {
namespace {

using nlohmann::json;

// Neighbouring bytes differ, so a shifted or lost piece shows. Index 0 gives 5, index 1 gives 18
// and index 20 gives 265, cut to 9. As 13 is odd, all 256 values occur before the pattern repeats.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + 5) & 255);
    return bytes;
}

// The staging on its own, with bytes the page's process decoded.
class DecodedImport : public ImportStagingAlone {};

TEST_F(DecodedImport, bytes_are_copied_into_place_in_order_and_failures_answer_as_text_would) {
    const auto bytes = patternBytes((9 << 20) + 3);  // more than one piece of the copy
    platform.imports->hold = true;
    stageDecoded({{"ackId", "big"}, {"name", "big.bin"}}, decoded(bytes));
    stage({{"ackId", "whole"}, {"name", "small.bin"}, {"base64", "c21hbGw="}});
    stageDecoded({{"ackId", "invalid"}, {"name", "x.bin"}}, undecoded(ErrorCode::invalidInput));
    stageDecoded({{"ackId", "unavailable"}, {"name", "y.bin"}}, undecoded(ErrorCode::failed));
    stageDecoded({{"ackId", "bad-name"}, {"name", "a:b.bin"}}, decoded("abc"));
    // Each decoded text counts as the Base64 text it came from, as the page's
    // own text would: the flood that the budget refuses is the same either way.
    EXPECT_EQ(budget->held(), (bytes.size() + 2) / 3 * 4 + 8 + 4);
    EXPECT_TRUE(answers.empty());

    settle();
    EXPECT_EQ(answers, (std::vector<Answered>{{"big", folder() / "1700000042-big.bin", 0},
                                              {"whole", folder() / "1700000042-small.bin", 0},
                                              {"invalid", std::nullopt, 0},
                                              {"unavailable", std::nullopt, 1},
                                              {"bad-name", std::nullopt, 1}}))
        << "memory that could not be had beeps as a failed write does";
    EXPECT_TRUE(readFile(folder() / "1700000042-big.bin") == bytes);
    EXPECT_EQ(readFile(folder() / "1700000042-small.bin"), "small");
    EXPECT_FALSE(std::filesystem::exists(folder() / "1700000042-x.bin"));
    EXPECT_FALSE(std::filesystem::exists(folder() / "1700000042-y.bin"));
    EXPECT_EQ(budget->held(), 0u);
    // Nothing but the two files: no temporary file was left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()),
                            std::filesystem::directory_iterator()),
              2);
}

TEST_F(DecodedImport, a_staging_that_goes_mid_copy_leaves_no_file) {
    platform.imports->hold = true;
    stageDecoded({{"ackId", "gone"}, {"name", "gone.bin"}}, decoded(patternBytes(1 << 20)));
    staging.reset();
    settle();
    EXPECT_TRUE(answers.empty());
    EXPECT_FALSE(std::filesystem::exists(folder() / "1700000042-gone.bin"));
}

class DecodedUpload : public ::testing::Test {
  protected:
    DecodedUpload() {
        upload = SignedUpload::create(
            platform.queue, platform.http, settings, budget,
            [this](const ReplyTo& to, bool ok, std::int64_t status) {
                answers.push_back(to.ackId + (ok ? " ok " : " failed ") + std::to_string(status));
            });
    }

    void put(std::shared_ptr<DecodedText> text, const std::string& id) {
        json body = {{"ackId", id},
                     {"url", "https://storage.upload.test/o?sig=1"},
                     {"contentType", "video/mp4"}};
        upload->put(body, PostedText{nullptr, std::move(text), nullptr}, 1);
    }

    TestPlatform platform;
    Settings settings = testSettings();
    std::shared_ptr<PendingTextBudget> budget = std::make_shared<PendingTextBudget>(64 << 20);
    std::vector<std::string> answers;
    std::shared_ptr<SignedUpload> upload;
};

TEST_F(DecodedUpload, the_body_is_read_from_the_memory_and_can_start_over) {
    const auto bytes = patternBytes((3 << 20) + 1);
    put(decoded(bytes), "u");
    ASSERT_EQ(platform.http->requests.size(), 1u);
    EXPECT_TRUE(platform.http->requests[0].body == bytes);
    auto& body = *platform.http->requests[0].request.body;
    EXPECT_EQ(body.size(), bytes.size());
    EXPECT_EQ(budget->held(), (bytes.size() + 2) / 3 * 4);
    // Sent again from the start, as after a redirect or a retry.
    ASSERT_TRUE(body.rewind());
    std::string sent;
    std::array<char, 100'000> buffer{};  // not a divisor of the size
    for (std::size_t n; (n = body.read(buffer)) > 0;) sent.append(buffer.data(), n);
    EXPECT_TRUE(sent == bytes);
    platform.http->respond(0, 201, "");
    platform.queue->drain();
    EXPECT_EQ(answers, std::vector<std::string>{"u ok 201"});
    EXPECT_EQ(budget->held(), 0u);
}

TEST_F(DecodedUpload, invalid_or_unavailable_bytes_are_refused_at_once_and_nothing_is_sent) {
    put(undecoded(ErrorCode::invalidInput), "invalid");
    put(undecoded(ErrorCode::failed), "unavailable");
    EXPECT_TRUE(platform.http->requests.empty());
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_EQ(answers, (std::vector<std::string>{"invalid failed 0", "unavailable failed 0"}));
}

// The page's process reports its decoding of an import's text to the panel.
class ImportProgressInTheTray : public PanelFixture {
  protected:
    // Calls the controller directly with the fields of the import message and the two counts, as
    // no page process runs in these tests.
    void progress(const std::string& name, std::uint64_t decoded, std::uint64_t total) {
        controller->largeTextProgress(
            {"quillora", MessageBody::fromJSON({{"type", "import-media"}, {"name", name}})},
            decoded, total);
    }
    FakeTrayWidget& tray() { return *platform.views->lastTray; }
};

TEST_F(ImportProgressInTheTray, shows_only_after_a_moment_then_returns_when_answered) {
    ASSERT_TRUE(tray().isHidden());
    platform.clock->now = 100.0;
    progress("clip.mp4", 0, 1000);
    platform.clock->now = 100.1;
    progress("clip.mp4", 400, 1000);
    EXPECT_FALSE(tray().progressCaption) << "a quick import shows no progress";

    platform.clock->now = 100.5;
    progress("clip.mp4", 500, 1000);
    ASSERT_TRUE(tray().progressCaption);
    EXPECT_EQ(*tray().progressCaption, "Importing clip.mp4\u2026 50%");
    EXPECT_DOUBLE_EQ(tray().progress, 0.5);
    EXPECT_FALSE(tray().isHidden());

    // Refused names and other types show nothing.
    progress("../a:b", 900, 1000);
    EXPECT_EQ(*tray().progressCaption, "Importing clip.mp4\u2026 50%");

    // The import fails: the tray is hidden again, as it was.
    post({{"type", "import-media"}, {"ackId", "i"}, {"name", "clip.mp4"}, {"base64", "A"}});
    platform.queue->drain();
    EXPECT_FALSE(tray().progressCaption);
    EXPECT_TRUE(tray().isHidden());
}

TEST_F(ImportProgressInTheTray, the_pages_process_ending_takes_the_progress_away) {
    platform.clock->now = 10.0;
    progress("a.bin", 0, 10);
    platform.clock->now = 11.0;
    progress("a.bin", 5, 10);
    ASSERT_TRUE(tray().progressCaption);
    controller->largeTextsAbandoned();
    EXPECT_FALSE(tray().progressCaption);
    EXPECT_TRUE(tray().isHidden());
}

}  // namespace
}  // namespace quillora::test

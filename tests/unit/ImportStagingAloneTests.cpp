#include <gtest/gtest.h>

#include <fstream>

#include "WorkflowExtension/media/ImportStaging.h"
#include "support/TemporaryDirectory.h"
#include "support/TestPlatform.h"

namespace quillora::test {
namespace {

using nlohmann::json;

struct Answered {
    std::string ackId;
    std::optional<std::filesystem::path> staged;
    int beepsBefore;
    bool operator==(const Answered&) const = default;
};
void PrintTo(const Answered& answered, std::ostream* out) {
    *out << answered.ackId << ": " << (answered.staged ? answered.staged->string() : "failed")
         << " after " << answered.beepsBefore << " beeps";
}

// The staging on its own: a desktop whose download folder is a temporary
// folder, an import queue that runs only when the test lets it.
class ImportStagingAlone : public ::testing::Test {
  protected:
    static constexpr DocumentToken kDocument = 9;

    ImportStagingAlone() {
        platform.desktop->downloads = temp.path() / "Downloads";
        platform.clock->now = 1'700'000'042.7;
        staging = std::make_unique<ImportStaging>(
            platform.queue, platform.imports, platform.desktop, platform.clock, budget,
            [this](const ReplyTo& to, const std::optional<std::filesystem::path>& staged) {
                EXPECT_EQ(to.document, kDocument);
                answers.push_back({to.ackId, staged, platform.desktop->beeps});
            });
    }

    void stage(json body) { staging->stage(std::move(body), {}, kDocument); }
    void stageFromPage(json body, std::string_view text) {
        staging->stage(std::move(body), {TextPageString::fromUTF8(text), nullptr}, kDocument);
    }
    // Lets the import queue and the main thread run until neither has work.
    void settle() {
        do {
            while (platform.imports->runNext()) {
            }
        } while (platform.queue->drain() > 0);
    }
    std::filesystem::path folder() const { return temp.path() / "Downloads" / "Quillora"; }
    test::TemporaryDirectory temp;
    TestPlatform platform;
    std::shared_ptr<PendingTextBudget> budget = std::make_shared<PendingTextBudget>(1 << 20);
    std::vector<Answered> answers;
    std::unique_ptr<ImportStaging> staging;
};

TEST_F(ImportStagingAlone, aWholeTextWaitsBehindOneStillReadFromThePageAndBothAreAnsweredInOrder) {
    platform.imports->hold = true;
    stageFromPage({{"ackId", "large"}, {"name", "a.bin"}}, "Zmlyc3Q=");
    stage({{"ackId", "whole"}, {"name", "../b.bin"}, {"base64", "c2Vjb25k"}});
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(budget->held(), 16u);  // both texts, until each is answered

    settle();
    const auto first = folder() / "1700000042-a.bin";
    const auto second = folder() / "1700000042-b.bin";
    EXPECT_EQ(answers, (std::vector<Answered>{{"large", first, 0}, {"whole", second, 0}}));
    EXPECT_EQ(readFile(first), "first");
    EXPECT_EQ(readFile(second), "second");
    EXPECT_EQ(budget->held(), 0u);
}

TEST_F(ImportStagingAlone, onlyAFileThatCouldNotBeWrittenOrATakenImportBeeps) {
    stage({{"ackId", "no-name"}, {"base64", "AA=="}});
    stage({{"ackId", "bad-text"}, {"name", "a.bin"}, {"base64", "AA="}});
    stageFromPage({{"ackId", "bad-page-text"}, {"name", "a.bin"}}, "AA=A");
    settle();
    EXPECT_FALSE(std::filesystem::exists(folder()));  // nothing created for refused text
    std::filesystem::create_directories(folder().parent_path());
    std::ofstream(folder()) << "a file where the folder goes";
    stage({{"ackId", "unwritable"}, {"name", "a.bin"}, {"base64", "AA=="}});
    staging->refuse({"over-budget", kDocument});
    settle();
    EXPECT_EQ(answers, (std::vector<Answered>{{"no-name", std::nullopt, 0},
                                              {"bad-text", std::nullopt, 0},
                                              {"bad-page-text", std::nullopt, 0},
                                              {"unwritable", std::nullopt, 1},
                                              {"over-budget", std::nullopt, 2}}));
    EXPECT_EQ(budget->held(), 0u);
}

TEST_F(ImportStagingAlone, aStagingThatGoesMidReadLeavesNoFileAndAnswersNothing) {
    platform.imports->hold = true;
    stageFromPage({{"ackId", "cut"}, {"name", "a.bin"}}, "Zmlyc3Q=");
    platform.queue->drain();  // the one slice is read: open, write and finish wait
    ASSERT_EQ(platform.imports->pending(), 3u);
    EXPECT_TRUE(platform.imports->runNext());
    EXPECT_TRUE(platform.imports->runNext());
    ASSERT_TRUE(std::filesystem::exists(folder()));
    staging.reset();
    settle();
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
}

}  // namespace
}  // namespace quillora::test

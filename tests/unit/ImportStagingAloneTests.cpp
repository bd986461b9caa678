/*
 * Runs the import staging without a panel, on the ImportStagingAlone fixture: a test stages texts,
 * lets the queues run with settle(), then compares the recorded answers, the files and the budget
 * still held. Texts arrive whole, from the page or already decoded, and share one order of answers
 * and one way of naming files. The fixture's clock stands at 1700000042.7, so file names begin
 * with 1700000042.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ImportStagingAlone.h"

namespace quillora::test {
namespace {

using nlohmann::json;

TEST_F(ImportStagingAlone,
       a_whole_text_waits_behind_one_still_read_from_the_page_and_both_are_answered_in_order) {
    platform.imports->hold = true;
    stageFromPage({{"ackId", "large"}, {"name", "a.bin"}}, "Zmlyc3Q=");
    // Only the last path component counts, so this lands as b.bin inside the import folder.
    stage({{"ackId", "whole"}, {"name", "../b.bin"}, {"base64", "c2Vjb25k"}});
    EXPECT_TRUE(answers.empty());
    // Each text is eight Base64 characters, 8 + 8 = 16: the budget counts the encoded length, not
    // the 5 and 6 bytes they decode to.
    EXPECT_EQ(budget->held(), 16u);  // both texts, until each is answered

    settle();
    const auto first = folder() / "1700000042-a.bin";
    const auto second = folder() / "1700000042-b.bin";
    EXPECT_EQ(answers, (std::vector<Answered>{{"large", first, 0}, {"whole", second, 0}}));
    EXPECT_EQ(readFile(first), "first");
    EXPECT_EQ(readFile(second), "second");
    EXPECT_EQ(budget->held(), 0u);
}

TEST_F(ImportStagingAlone, only_a_file_that_could_not_be_written_or_a_taken_import_beeps) {
    stage({{"ackId", "no-name"}, {"base64", "AA=="}});
    // Three characters are no full Base64 group; the page text below fails because a character
    // follows its padding.
    stage({{"ackId", "bad-text"}, {"name", "a.bin"}, {"base64", "AA="}});
    stageFromPage({{"ackId", "bad-page-text"}, {"name", "a.bin"}}, "AA=A");
    settle();
    EXPECT_FALSE(std::filesystem::exists(folder()));  // nothing created for refused text
    // ofstream creates no folders, so the parent must exist before a file can take the import
    // folder's place.
    std::filesystem::create_directories(folder().parent_path());
    std::ofstream(folder()) << "a file where the folder goes";
    stage({{"ackId", "unwritable"}, {"name", "a.bin"}, {"base64", "AA=="}});
    staging->refuse({"over-budget", kDocument});
    settle();
    // The number is the beep count at the moment of the answer: refused texts leave it at 0, the
    // failed write raises it to 1, and the import turned away through refuse() raises it to 2.
    EXPECT_EQ(answers, (std::vector<Answered>{{"no-name", std::nullopt, 0},
                                              {"bad-text", std::nullopt, 0},
                                              {"bad-page-text", std::nullopt, 0},
                                              {"unwritable", std::nullopt, 1},
                                              {"over-budget", std::nullopt, 2}}));
    EXPECT_EQ(budget->held(), 0u);
}

TEST_F(ImportStagingAlone, a_staging_that_goes_mid_read_leaves_no_file_and_answers_nothing) {
    platform.imports->hold = true;
    stageFromPage({{"ackId", "cut"}, {"name", "a.bin"}}, "Zmlyc3Q=");
    platform.queue->drain();  // the one slice is read: open, write and finish wait
    ASSERT_EQ(platform.imports->pending(), 3u);
    EXPECT_TRUE(platform.imports->runNext());
    EXPECT_TRUE(platform.imports->runNext());
    ASSERT_TRUE(std::filesystem::exists(folder()));
    // The finish step is still queued at this point, so settle() runs it after the staging has
    // been let go.
    staging.reset();
    settle();
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
}

// Whichever way the bytes came (whole, still in the page, decoded by the page's
// process), imports of one name in one second each keep their own file, and
// each answer names the file it got.
TEST_F(ImportStagingAlone, imports_of_one_name_in_one_second_each_keep_their_own_file) {
    std::filesystem::create_directories(folder());
    // Takes the first choice, so the three imports get 2, 3 and 4 in the order they were staged.
    std::ofstream(folder() / "1700000042-a.bin") << "the user's";
    stage({{"ackId", "whole"}, {"name", "a.bin"}, {"base64", "d2hvbGU="}});
    stageFromPage({{"ackId", "page"}, {"name", "a.bin"}}, "cGFnZQ==");
    stageDecoded({{"ackId", "decoded"}, {"name", "dir/a.bin"}}, decoded("decoded"));
    settle();
    EXPECT_EQ(answers, (std::vector<Answered>{{"whole", folder() / "1700000042-2-a.bin", 0},
                                              {"page", folder() / "1700000042-3-a.bin", 0},
                                              {"decoded", folder() / "1700000042-4-a.bin", 0}}));
    EXPECT_EQ(readFile(folder() / "1700000042-a.bin"), "the user's");
    EXPECT_EQ(readFile(folder() / "1700000042-2-a.bin"), "whole");
    EXPECT_EQ(readFile(folder() / "1700000042-3-a.bin"), "page");
    EXPECT_EQ(readFile(folder() / "1700000042-4-a.bin"), "decoded");
}

}  // namespace
}  // namespace quillora::test

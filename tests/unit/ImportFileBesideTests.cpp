/*
 * Checks that an import file appears in its folder only on commit, and that discarding it leaves
 * nothing behind. Each test works in its own temporary directory, opens a file there, writes to
 * it, then commits or discards and looks at the disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "WorkflowExtension/media/ImportFiles.h"
#include "support/TemporaryDirectory.h"

namespace quillora::test {
namespace {

using media::ImportFileBeside;
using media::ImportName;

TEST(ImportFileBeside, the_file_takes_its_name_only_when_committed_and_never_an_earlier_ones) {
    test::TemporaryDirectory temp;
    const auto folder = temp.path() / "Quillora";
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "9-clip.mp4") << "earlier";

    ImportFileBeside file(temp.path(), "Quillora", ImportName{9, "clip.mp4"});
    ASSERT_TRUE(file.good());
    EXPECT_TRUE(file.write("ab", 2));
    EXPECT_TRUE(file.write("cd", 2));
    // Still only the earlier file: what has been written so far is not in this folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    // "9-clip.mp4" is taken, so a 2 goes between number and name, and the earlier file keeps its
    // content.
    EXPECT_EQ(file.commit(), "9-2-clip.mp4");
    EXPECT_EQ(readFile(folder / "9-2-clip.mp4"), "abcd");
    EXPECT_EQ(readFile(folder / "9-clip.mp4"), "earlier");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
}

TEST(ImportFileBeside, discarding_with_created_folders_removes_only_what_this_opening_made) {
    test::TemporaryDirectory temp;
    {
        ImportFileBeside file(temp.path() / "a" / "b", "Quillora", ImportName{1, "x.bin"});
        ASSERT_TRUE(file.good());
        ASSERT_TRUE(file.write("x", 1));
        file.discardWithCreatedFolders();
        EXPECT_FALSE(file.commit());
    }
    // None of "a", "b" and "Quillora" existed before, so all three must go.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "a"));

    std::filesystem::create_directories(temp.path() / "kept" / "Quillora");
    {
        ImportFileBeside file(temp.path() / "kept", "Quillora", ImportName{1, "x.bin"});
        ASSERT_TRUE(file.good());
        file.discardWithCreatedFolders();
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp.path() / "kept" / "Quillora"));
}

TEST(ImportFileBeside, a_folder_that_cannot_be_made_fails_every_step_and_touches_nothing) {
    test::TemporaryDirectory temp;
    // A plain file under the folder's name makes creating the folder fail, whatever rights the
    // test runs with.
    std::ofstream(temp.path() / "Quillora") << "a file in the folder's place";
    ImportFileBeside file(temp.path(), "Quillora", ImportName{1, "x.bin"});
    EXPECT_FALSE(file.good());
    EXPECT_FALSE(file.write("x", 1));
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(readFile(temp.path() / "Quillora"), "a file in the folder's place");
}

}  // namespace
}  // namespace quillora::test

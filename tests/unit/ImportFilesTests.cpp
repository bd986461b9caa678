/*
 * Drives an import file through its life in a real folder: open the folder, create the file, write
 * its bytes, then commit it under a final name or discard it. A commit tries the choices of an
 * ImportName in turn, so with 7-a.bin taken it goes on to 7-2-a.bin, and the tests plant files,
 * folders and links to see where it ends. Some tests repeat the same steps for unnamed and named
 * temporary files, because the outcome must not depend on the kind. Listings of the folder then
 * show whether a temporary file stayed behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "WorkflowExtension/media/ImportFiles.h"
#include "support/LoadedPanel.h"

namespace quillora::test {
namespace {

using media::ImportFolder;
using media::ImportName;
using media::TemporaryImportFile;
using Kind = TemporaryImportFile::Kind;

// Sorted, because directory_iterator gives entries in no fixed order and the tests compare whole
// lists. A missing folder makes it throw.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TemporaryImportFile, has_no_name_while_it_is_written_where_the_file_system_allows) {
    TemporaryDirectory temp;
    auto folder = ImportFolder::open(temp.path(), "Quillora", true);
    ASSERT_TRUE(folder);
    auto file = TemporaryImportFile::create(*folder);
    ASSERT_TRUE(file);
    // A temporary name here means that create() fell back to a named file. That file would show up
    // in the listing below, so the test cannot go on.
    if (file->temporaryName()) GTEST_SKIP() << "this file system has no unnamed files";
    ASSERT_TRUE(file->write("abc", 3));
    // A panel killed now leaves nothing behind.
    EXPECT_TRUE(namesIn(temp.path() / "Quillora").empty());
    EXPECT_EQ(file->commit(ImportName{1, "a.bin"}), "1-a.bin");
    EXPECT_EQ(namesIn(temp.path() / "Quillora"), std::vector<std::string>{"1-a.bin"});
    EXPECT_EQ(readFile(temp.path() / "Quillora" / "1-a.bin"), "abc");
}

TEST(TemporaryImportFile, a_named_one_is_locked_while_written_and_goes_when_discarded) {
    TemporaryDirectory temp;
    auto folder = ImportFolder::open(temp.path(), "Quillora", true);
    ASSERT_TRUE(folder);
    // Takes the first choice, so the commit below has to settle on the second.
    std::ofstream(temp.path() / "Quillora" / "1-a.bin") << "earlier";

    auto discarded = TemporaryImportFile::create(*folder, TemporaryImportFile::Kind::named);
    auto committed = TemporaryImportFile::create(*folder, TemporaryImportFile::Kind::named);
    ASSERT_TRUE(discarded && committed);
    ASSERT_TRUE(discarded->temporaryName() && committed->temporaryName());
    EXPECT_TRUE(media::isTemporaryImportName(*committed->temporaryName()));
    ASSERT_TRUE(committed->write("new", 3));
    // Another panel's clean-up leaves files that an import holds.
    EXPECT_EQ(folder->removeStaleTemporaryFiles(), 0u);
    // 1-a.bin and the two temporary files, which the clean-up spared because they are still held,
    // although their names mark them as temporary.
    EXPECT_EQ(namesIn(temp.path() / "Quillora").size(), 3u);

    // Discarded from another thread than the one that made it, as a panel that
    // goes does with an import under way.
    std::thread([&] { discarded->discard(); }).join();
    // The join above lets the discard finish first, so its temporary file is gone before this
    // commit and the listing after it.
    EXPECT_EQ(committed->commit(ImportName{1, "a.bin"}), "1-2-a.bin");
    EXPECT_EQ(namesIn(temp.path() / "Quillora"),
              (std::vector<std::string>{"1-2-a.bin", "1-a.bin"}));
    EXPECT_EQ(readFile(temp.path() / "Quillora" / "1-a.bin"), "earlier");
    EXPECT_EQ(readFile(temp.path() / "Quillora" / "1-2-a.bin"), "new");
}

// Editors use a dropped file where it lies: whatever has a name already keeps
// it, and the import takes the next one a person reads as the same clip.
TEST(TemporaryImportFile, a_commit_never_replaces_anything_and_takes_the_next_free_name) {
    for (const auto kind : {Kind::unnamedWhereSupported, Kind::named}) {
        SCOPED_TRACE(kind == Kind::named ? "named" : "unnamed");
        TemporaryDirectory temp;
        const auto dir = temp.path() / "Quillora";
        auto folder = ImportFolder::open(temp.path(), "Quillora", true);
        ASSERT_TRUE(folder);
        std::ofstream(dir / "7-a.bin") << "earlier";
        std::filesystem::create_directories(dir / "7-2-a.bin" / "inner");
        // A dangling link counts as taken, although exists() would answer false for it because it
        // follows the link.
        std::filesystem::create_symlink(temp.path() / "nowhere", dir / "7-3-a.bin");
        std::ofstream(dir / "7-b.bin") << "another name";

        auto file = TemporaryImportFile::create(*folder, kind);
        ASSERT_TRUE(file && file->write("new", 3));
        // Choices 1 to 3 are held by a file, a folder and a link, which leaves 7-4-a.bin. 7-b.bin
        // belongs to another name and uses up no choice.
        EXPECT_EQ(file->commit(ImportName{7, "a.bin"}), "7-4-a.bin");
        EXPECT_EQ(readFile(dir / "7-4-a.bin"), "new");
        EXPECT_EQ(readFile(dir / "7-a.bin"), "earlier");
        EXPECT_TRUE(std::filesystem::exists(dir / "7-2-a.bin" / "inner"));
        EXPECT_TRUE(std::filesystem::is_symlink(dir / "7-3-a.bin"));
        // This would exist if the bytes had been written through the link.
        EXPECT_FALSE(std::filesystem::exists(temp.path() / "nowhere"));
        EXPECT_EQ(namesIn(dir).size(), 5u);  // and no temporary file
    }
}

TEST(TemporaryImportFile,
     when_every_choice_is_taken_the_commit_fails_and_leaves_nothing_of_its_own) {
    TemporaryDirectory temp;
    const auto dir = temp.path() / "Quillora";
    auto folder = ImportFolder::open(temp.path(), "Quillora", true);
    ASSERT_TRUE(folder);
    const ImportName name{3, "a.bin"};
    for (unsigned n = 1; n <= ImportName::maxChoices; ++n) std::ofstream(dir / name.choice(n));
    for (const auto kind : {Kind::unnamedWhereSupported, Kind::named}) {
        auto file = TemporaryImportFile::create(*folder, kind);
        ASSERT_TRUE(file && file->write("x", 1));
        EXPECT_FALSE(file->commit(name));
        // The file object is still alive here, so the failed commit itself must have cleared the
        // temporary name; the destructor has not run yet.
        EXPECT_EQ(namesIn(dir).size(), ImportName::maxChoices);
    }
    EXPECT_EQ(readFile(dir / "3-a.bin"), "");
}

// Two panels, or two imports, racing for one name: the file system decides, so
// each import keeps its own file and its own bytes.
TEST(TemporaryImportFile, racing_commits_of_one_name_each_keep_their_own_file) {
    TemporaryDirectory temp;
    auto folder = ImportFolder::open(temp.path(), "Quillora", true);
    ASSERT_TRUE(folder);
    constexpr int kPerThread = 25;
    // A failed create or write ends the thread early and a failed commit adds no name; either way
    // the list comes out short and the count after the joins catches it. The threads share the
    // folder, but each fills its own list, so the lists need no lock.
    const auto race = [&](Kind kind, char tag, std::vector<std::string>& names) {
        for (int i = 0; i < kPerThread; ++i) {
            auto file = TemporaryImportFile::create(*folder, kind);
            const std::string bytes = tag + std::to_string(i);
            if (!file || !file->write(bytes.data(), bytes.size())) return;
            if (auto name = file->commit(ImportName{5, "clip.mp4"})) names.push_back(*name);
        }
    };
    std::vector<std::string> unnamed, named;
    // std::thread copies its arguments, so the lists have to go in through std::ref for the
    // results to come back.
    std::thread first(race, Kind::unnamedWhereSupported, 'u', std::ref(unnamed));
    std::thread second(race, Kind::named, 'n', std::ref(named));
    first.join();
    second.join();
    // All 50 commits must succeed, which takes at least 50 choices for the one name.
    ASSERT_EQ(unnamed.size() + named.size(), 2u * kPerThread);
    std::vector<std::string> all = unnamed;
    all.insert(all.end(), named.begin(), named.end());
    std::sort(all.begin(), all.end());
    // A name handed out twice would stand twice in `all` but once in the folder, so the lists
    // would differ.
    EXPECT_EQ(namesIn(temp.path() / "Quillora"), all) << "two imports took one name";
    // Each thread's files, in the order it wrote them, hold what it wrote.
    for (const auto& [names, tag] : {std::pair{&unnamed, 'u'}, std::pair{&named, 'n'}}) {
        // Index i equals the number written only because the count above ruled out a skipped
        // commit.
        for (std::size_t i = 0; i < names->size(); ++i) {
            EXPECT_EQ(readFile(temp.path() / "Quillora" / (*names)[i]), tag + std::to_string(i));
        }
    }
}

TEST(ImportName, choices_after_the_first_carry_their_number_before_the_name) {
    const ImportName name{1700000000, "my clip.mp4"};
    EXPECT_EQ(name.choice(1), "1700000000-my clip.mp4");
    EXPECT_EQ(name.choice(2), "1700000000-2-my clip.mp4");
    EXPECT_EQ(name.choice(17), "1700000000-17-my clip.mp4");
}

TEST(ImportFolder, is_created_with_its_base_and_created_folders_can_be_taken_back) {
    TemporaryDirectory temp;
    const auto base = temp.path() / "home" / "Downloads";
    auto folder = ImportFolder::open(base, "Quillora", true);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(std::filesystem::is_directory(base / "Quillora"));
    // Takes back home, Downloads and Quillora, which open() had to make. The temporary directory
    // above them was there before and stays.
    folder->removeCreatedFolders();
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "home"));
    // Without `create` nothing is made.
    EXPECT_FALSE(ImportFolder::open(base, "Quillora", false));
    EXPECT_FALSE(std::filesystem::exists(base));
}

}  // namespace
}  // namespace quillora::test

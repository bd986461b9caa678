/*
 * Exercises the two layers of an import on disk: a folder opened under a base path, and a
 * temporary file created in it that is written, then committed under its final name or discarded.
 * Some files have no name until the commit; named ones are locked, which tells a running import
 * from a leftover. The tests judge the results by listing the folder and reading files back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "PanelFixture.h"
#include "WorkflowExtension/media/ImportFiles.h"

namespace quillora::test {
namespace {

using media::ImportFolder;
using media::TemporaryImportFile;

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to make the lists
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TemporaryImportFile, hasNoNameWhileItIsWrittenWhereTheFileSystemAllows) {
    TemporaryDirectory temp;
    auto folder = ImportFolder::open(temp.path(), "Quillora", true);
    ASSERT_TRUE(folder);
    auto file = TemporaryImportFile::create(*folder);
    ASSERT_TRUE(file);
    // Creation may yield a named file even though none was asked for; the empty-folder check below
    // cannot hold then, so the test is skipped.
    if (file->temporaryName()) GTEST_SKIP() << "this file system has no unnamed files";
    ASSERT_TRUE(file->write("abc", 3));
    // A panel killed now leaves nothing behind.
    EXPECT_TRUE(namesIn(temp.path() / "Quillora").empty());
    ASSERT_TRUE(file->commit("1-a.bin"));
    EXPECT_EQ(namesIn(temp.path() / "Quillora"), std::vector<std::string>{"1-a.bin"});
    EXPECT_EQ(readFile(temp.path() / "Quillora" / "1-a.bin"), "abc");
}

TEST(TemporaryImportFile, aNamedOneIsLockedWhileWrittenAndGoesWhenDiscarded) {
    TemporaryDirectory temp;
    auto folder = ImportFolder::open(temp.path(), "Quillora", true);
    ASSERT_TRUE(folder);
    std::ofstream(temp.path() / "Quillora" / "1-a.bin") << "earlier";

    // Asks for the named kind outright, so the locking is tested even where unnamed files are
    // supported.
    auto discarded = TemporaryImportFile::create(*folder, TemporaryImportFile::Kind::named);
    auto committed = TemporaryImportFile::create(*folder, TemporaryImportFile::Kind::named);
    ASSERT_TRUE(discarded && committed);
    ASSERT_TRUE(discarded->temporaryName() && committed->temporaryName());
    EXPECT_TRUE(media::isTemporaryImportName(*committed->temporaryName()));
    ASSERT_TRUE(committed->write("new", 3));
    // Another panel's clean-up leaves files that an import holds.
    EXPECT_EQ(folder->removeStaleTemporaryFiles(), 0u);
    // Three names: the earlier `1-a.bin` and the two locked temporary files.
    EXPECT_EQ(namesIn(temp.path() / "Quillora").size(), 3u);

    // Discarded from another thread than the one that made it, as a panel that
    // goes does with an import under way.
    std::thread([&] { discarded->discard(); }).join();
    ASSERT_TRUE(committed->commit("1-a.bin"));
    EXPECT_EQ(namesIn(temp.path() / "Quillora"), std::vector<std::string>{"1-a.bin"});
    EXPECT_EQ(readFile(temp.path() / "Quillora" / "1-a.bin"), "new");
}

TEST(TemporaryImportFile, aFailedCommitLeavesTheEarlierFileAndNothingElse) {
    TemporaryDirectory temp;
    auto folder = ImportFolder::open(temp.path(), "Quillora", true);
    ASSERT_TRUE(folder);
    // A file cannot be renamed over a directory, so the commit fails for both kinds. A temporary
    // file left behind would show as a second name in the list.
    std::filesystem::create_directories(temp.path() / "Quillora" / "1-a.bin" / "inner");
    for (auto kind :
         {TemporaryImportFile::Kind::unnamedWhereSupported, TemporaryImportFile::Kind::named}) {
        auto file = TemporaryImportFile::create(*folder, kind);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("x", 1));
        EXPECT_FALSE(file->commit("1-a.bin"));
        EXPECT_EQ(namesIn(temp.path() / "Quillora"), std::vector<std::string>{"1-a.bin"});
    }
}

TEST(ImportFolder, isCreatedWithItsBaseAndCreatedFoldersCanBeTakenBack) {
    TemporaryDirectory temp;
    const auto base = temp.path() / "home" / "Downloads";
    auto folder = ImportFolder::open(base, "Quillora", true);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(std::filesystem::is_directory(base / "Quillora"));
    // This opening had to make `home`, `Downloads` and `Quillora`; the check is on `home`, the
    // topmost of the three.
    folder->removeCreatedFolders();
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "home"));
    // Without `create` nothing is made.
    EXPECT_FALSE(ImportFolder::open(base, "Quillora", false));
    EXPECT_FALSE(std::filesystem::exists(base));
}

}  // namespace
}  // namespace quillora::test

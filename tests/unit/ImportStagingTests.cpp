#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <sstream>

#include "PanelFixture.h"

namespace quillora::test {
namespace {

using Controller = WorkflowExtensionViewController;
using nlohmann::json;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string importAck(std::string_view id, bool ok) { return Controller::importAckScript(id, ok); }

class Import : public PanelFixture {
protected:
    void import(json fields) {
        fields["type"] = "import-media";
        post(std::move(fields));
    }
    std::filesystem::path folder() const { return temp.path() / "Downloads" / "Quillora"; }
    std::vector<std::filesystem::path> filesInFolder() const {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::exists(folder())) {
            for (auto& entry : std::filesystem::directory_iterator(folder())) files.push_back(entry.path());
        }
        return files;
    }
};

TEST(SafeMediaName, takesTheLastComponentAndAllowsOnlyPlainNames) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"clip.mp4", "clip.mp4"},
        {"../../x.mp4", "x.mp4"},
        {"clip/", "clip"},
        {"a/b//", "b"},
        {".hidden", ".hidden"},
        {"a..b...mp4", "a..b...mp4"},
        {" spaced name ", " spaced name "},
        {"no_extension-1", "no_extension-1"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"/", std::nullopt},
        {"///", std::nullopt},
        {"x/..", std::nullopt},
        {"a:b.mp4", std::nullopt},
        {"caf\xC3\xA9.mp4", std::nullopt},
        {"a\\b.mp4", std::nullopt},
        {"a\nb", std::nullopt},
        {"a\tb", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {std::string(120, 'a'), std::string(120, 'a')},
        {std::string(121, 'a'), std::nullopt},
        {"dir/" + std::string(120, 'b'), std::string(120, 'b')},
    };
    for (const auto& [proposed, expected] : cases) {
        SCOPED_TRACE(proposed);
        EXPECT_EQ(Controller::safeMediaName(proposed), expected);
    }
}

TEST_F(Import, writesTheDecodedFileStagesItAndShowsTheTray) {
    platform.clock->now = 1'700'000'123.9;
    import({{"ackId", "req_1.a"}, {"name", "../my clip.mp4"}, {"base64", "AAEC/w=="}});

    const auto file = folder() / "1700000123-my clip.mp4";
    EXPECT_EQ(readFile(file), std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(filesInFolder(), std::vector<std::filesystem::path>{file});
    EXPECT_EQ(controller->mediaTray().fileURL(), file);
    EXPECT_EQ(controller->mediaTray().caption(), "\u21A5 Drag 1700000123-my clip.mp4 into your timeline");
    EXPECT_EQ(platform.views->lastTray->stagedFile, file);
    EXPECT_FALSE(controller->mediaTray().isHidden());
    EXPECT_EQ(platform.desktop->beeps, 0);
    // Answered in the same turn, before anything queued.
    EXPECT_EQ(web().scripts, std::vector<std::string>{importAck("req1a", true)});
}

TEST_F(Import, refusedMessagesWriteNothingAndDoNotBeep) {
    const json refused[] = {
        {{"ackId", "n1"}, {"base64", "AA=="}},
        {{"ackId", "n2"}, {"name", 5}, {"base64", "AA=="}},
        {{"ackId", "n3"}, {"name", "a:b.mp4"}, {"base64", "AA=="}},
        {{"ackId", "n4"}, {"name", ".."}, {"base64", "AA=="}},
        {{"ackId", "b1"}, {"name", "a.mp4"}},
        {{"ackId", "b2"}, {"name", "a.mp4"}, {"base64", 12}},
        {{"ackId", "b3"}, {"name", "a.mp4"}, {"base64", "AA"}},
        {{"ackId", "b4"}, {"name", "a.mp4"}, {"base64", "AA\n=="}},
        {{"ackId", "b5"}, {"name", "a.mp4"}, {"base64", "data:video/mp4;base64,AA=="}},
    };
    std::vector<std::string> expected;
    for (const auto& body : refused) {
        import(body);
        expected.push_back(importAck(body["ackId"].get<std::string>(), false));
    }
    EXPECT_EQ(web().scripts, expected);
    EXPECT_FALSE(std::filesystem::exists(folder()));
    EXPECT_EQ(platform.desktop->beeps, 0);
    EXPECT_TRUE(controller->mediaTray().isHidden());
}

TEST_F(Import, messageWithoutIdIsStillImported) {
    import({{"name", "a.mp4"}, {"base64", ""}});
    EXPECT_EQ(web().scripts, std::vector<std::string>{importAck("", true)});
    ASSERT_EQ(filesInFolder().size(), 1u);
    EXPECT_EQ(readFile(filesInFolder()[0]), "");
}

TEST_F(Import, sameNameInTheSameSecondReplacesTheFile) {
    import({{"ackId", "1"}, {"name", "a.mp4"}, {"base64", "Zmlyc3Q="}});
    import({{"ackId", "2"}, {"name", "a.mp4"}, {"base64", "c2Vjb25k"}});
    EXPECT_EQ(web().scripts, (std::vector<std::string>{importAck("1", true), importAck("2", true)}));
    ASSERT_EQ(filesInFolder().size(), 1u);
    EXPECT_EQ(readFile(filesInFolder()[0]), "second");
}

TEST_F(Import, folderThatCannotBeCreatedBeepsOnceAndKeepsTheTray) {
    import({{"ackId", "ok"}, {"name", "first.mp4"}, {"base64", "AA=="}});
    const auto staged = controller->mediaTray().fileURL();
    // The import folder's place is taken by a file.
    std::filesystem::remove_all(folder());
    std::ofstream(folder()) << "not a folder";

    import({{"ackId", "bad"}, {"name", "second.mp4"}, {"base64", "AA=="}});
    EXPECT_EQ(platform.desktop->beeps, 1);
    EXPECT_EQ(web().scripts, (std::vector<std::string>{importAck("ok", true), importAck("bad", false)}));
    EXPECT_EQ(controller->mediaTray().fileURL(), staged);
    EXPECT_FALSE(controller->mediaTray().isHidden());
}

// Holds the process's file-size limit low (SIGXFSZ ignored, so writes fail with
// EFBIG instead of killing the process) for the fixture's life.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(Import, failedWriteLeavesNoPartialFileAndKeepsTheEarlierOne) {
    platform.clock->now = 1000;
    import({{"ackId", "1"}, {"name", "a.mp4"}, {"base64", "Zmlyc3Q="}});
    const auto file = folder() / "1000-a.mp4";
    ASSERT_EQ(readFile(file), "first");
    {
        FileSizeLimit limit(16);
        import({{"ackId", "2"}, {"name", "a.mp4"}, {"base64", std::string(400, 'A')}});
    }
    EXPECT_EQ(platform.desktop->beeps, 1);
    EXPECT_EQ(web().scripts.back(), importAck("2", false));
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(filesInFolder(), std::vector<std::filesystem::path>{file});
    EXPECT_EQ(controller->mediaTray().fileURL(), file);
}

TEST_F(Import, targetThatCannotBeReplacedLeavesItIntactAndNoTemporaryFile) {
    // Works even as root: a directory sits where the file would go.
    platform.clock->now = 2000;
    std::filesystem::create_directories(folder() / "2000-a.mp4" / "inner");
    import({{"ackId", "x"}, {"name", "a.mp4"}, {"base64", "c2Vjb25k"}});
    EXPECT_EQ(platform.desktop->beeps, 1);
    EXPECT_EQ(web().scripts, std::vector<std::string>{importAck("x", false)});
    EXPECT_EQ(filesInFolder(), std::vector<std::filesystem::path>{folder() / "2000-a.mp4"});
    EXPECT_TRUE(std::filesystem::exists(folder() / "2000-a.mp4" / "inner"));
    EXPECT_TRUE(controller->mediaTray().isHidden());
}

TEST_F(Import, baseFolderFallsBackToHomeDownloadsThenTemporary) {
    platform.desktop->downloads.reset();
    import({{"name", "a.mp4"}, {"base64", "AA=="}});
    EXPECT_EQ(controller->mediaTray().fileURL()->parent_path(), temp.path() / "Downloads" / "Quillora");

    platform.desktop->home.reset();
    platform.desktop->temporary = temp.path() / "tmp";
    import({{"name", "b.mp4"}, {"base64", "AA=="}});
    EXPECT_EQ(controller->mediaTray().fileURL()->parent_path(), temp.path() / "tmp" / "Quillora");
}

}  // namespace
}  // namespace quillora::test

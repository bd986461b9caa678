// Imports onto a real filesystem that runs out of room: a small tmpfs mounted
// for the test, in this process when it may mount, else in a child process in
// a mount namespace of its own.
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/LoadedPanel.h"

namespace quillora::test {
namespace {

using Controller = WorkflowExtensionViewController;
using nlohmann::json;

// Set only for the child run. Finding it tells mountDownloads that it is already in a namespace of
// its own and must not start another child.
constexpr const char* kInNamespace = "QUILLORA_FAULTS_IN_MOUNT_NAMESPACE";
// Names a file in which the child leaves its reason for skipping. A skipped run exits with 0 just
// like a passing one, so the exit status cannot tell the parent.
constexpr const char* kSkipMarker = "QUILLORA_FAULTS_SKIP_MARKER";

// Base64 text of `bytes` bytes (a multiple of three) of `group` repeated.
std::string base64Of(std::size_t bytes, std::string_view group) {
    // Each group stands for three bytes in four characters, so 96 KiB takes 32,768 groups and
    // 131,072 characters. A group with padding would put "=" in the middle of the text.
    std::string text;
    text.reserve(bytes / 3 * 4);
    for (std::size_t i = 0; i < bytes / 3; ++i) text += group;
    return text;
}

// A tmpfs mounted on a fresh folder and detached again when the object goes.
class SmallFilesystem {
  public:
    SmallFilesystem(const std::filesystem::path& at, const std::string& options) : path_(at) {
        std::filesystem::create_directories(at);
        if (::mount("quillora-faults", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.c_str()) == 0) {
            mounted_ = true;
        } else {
            // Saved at once, because later calls may overwrite errno.
            error_ = errno;
        }
    }
    ~SmallFilesystem() {
        // A plain unmount fails while a file on the filesystem is still open; detaching works
        // regardless.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time.
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool mounted() const { return mounted_; }
    int error() const { return error_; }
    std::uint64_t freeBlocks() const {
        // Zeroed first, so a failed statvfs reads as no free blocks.
        struct statvfs stats {};
        ::statvfs(path_.c_str(), &stats);
        return stats.f_bfree;
    }

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
    int error_ = 0;
};

// Returns the exit status, or 128 plus the signal number, so a child ended by signal 9 gives 137.
// It is -1 if forking or waiting fails, and 127 if the program cannot be started. The child leaves
// through _exit so that it does not flush output buffers copied from the parent or run its exit
// handlers.
int runChild(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ImportOntoFullDisk : public PanelFixture {
  protected:
    std::filesystem::path downloads() const { return temp.path() / "small"; }
    std::filesystem::path folder() const { return downloads() / "Quillora"; }

    std::vector<std::string> namesInFolder() const {
        std::vector<std::string> names;
        // The iterator also lists dot files, so a hidden temporary file left behind would appear.
        // Its order is unspecified, hence the sort.
        for (auto& entry : std::filesystem::directory_iterator(folder())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    void import(const std::string& id, const std::string& name, std::string base64) {
        post({{"type", "import-media"},
              {"ackId", id},
              {"name", name},
              {"base64", std::move(base64)}});
    }

    // Mounts the small filesystem as the Downloads folder. False when this test
    // has instead been run, or skipped, in a child process with its own mounts.
    bool mountDownloads(const std::string& options) {
        // Tries the mount here first. If that is refused, the same test runs again in a child
        // under unshare, where the mapped root user may be allowed to mount. The caller goes on
        // only when this returns true.
        disk_ = std::make_unique<SmallFilesystem>(downloads(), options);
        if (disk_->mounted()) {
            platform.desktop->downloads = downloads();
            return true;
        }
        const int error = disk_->error();
        disk_.reset();
        if (std::getenv(kInNamespace) != nullptr) {
            if (const char* marker = std::getenv(kSkipMarker))
                std::ofstream(marker) << std::strerror(error);
            skipReason_ =
                std::string("tmpfs refused in the mount namespace: ") + std::strerror(error);
            return false;
        }
        // A trial run with `true` separates a system without usable namespaces, which is a skip,
        // from a test that fails inside one.
        if (runChild({"unshare", "--mount", "--map-root-user", "true"}) != 0) {
            skipReason_ = std::string("cannot mount a tmpfs here (") + std::strerror(error) +
                          ") and cannot make a mount namespace with unshare";
            return false;
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto marker = temp.path() / "skipped";
        ::setenv(kInNamespace, "1", 1);
        ::setenv(kSkipMarker, marker.c_str(), 1);
        // The filter picks only the running test. The child inherits both variables, and they are
        // unset afterwards so that later tests in this process do not take themselves for the
        // child.
        const int status = runChild(
            {"unshare", "--mount", "--map-root-user", "/proc/self/exe",
             std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
        ::unsetenv(kInNamespace);
        ::unsetenv(kSkipMarker);
        // Checked before the status, which is 0 for a skipped child.
        if (std::filesystem::exists(marker)) {
            skipReason_ =
                "cannot mount a tmpfs, not even in a mount namespace: " + readFile(marker);
        } else {
            EXPECT_EQ(status, 0) << "the test failed in its mount namespace (output above)";
        }
        // False even if the child passed: the body has already run there, against the child's own
        // mount.
        return false;
    }

    // As a member of the derived class it is destroyed before the inherited `temp`, so the mount
    // is detached first.
    std::unique_ptr<SmallFilesystem> disk_;
    std::string skipReason_;
};

// A macro because the skip and the return must leave the test body itself, which a function could
// not do.
#define MOUNT_OR_RETURN(options)                               \
    if (!mountDownloads(options)) {                            \
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_; \
        return;                                                \
    }

// 300 KiB exceeds the whole 256 KiB filesystem, so the import fails however much the earlier file
// takes up.
TEST_F(ImportOntoFullDisk, content_that_does_not_fit_leaves_nothing_behind_and_frees_the_room) {
    MOUNT_OR_RETURN("size=256k,mode=0755");
    platform.clock->now = 1000;
    const std::string earlier = base64Of(96 * 1024, "QUFB");
    import("e", "a.mp4", earlier);
    ASSERT_EQ(scripts().back(), Controller::importAckScript("e", true));
    const std::string earlierBytes = readFile(folder() / "1000-a.mp4");
    ASSERT_EQ(earlierBytes.size(), 96u * 1024);
    // Measured with the earlier file in place, so it is the level each failed import must return
    // to.
    const auto freeBefore = disk_->freeBlocks();

    struct Case {
        const char* what;
        std::string name;
    };
    // The clock stays at 1000, so the second case aims at 1000-a.mp4, which exists. A failed
    // replacement must leave its content intact.
    const Case cases[] = {
        {"a new name", "b.mp4"},
        {"the name of the earlier file in the same second", "a.mp4"},
    };
    int expectedBeeps = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto scriptsBefore = scripts().size();
        import("full", c.name, base64Of(300 * 1024, "QkJC"));
        ++expectedBeeps;
        EXPECT_EQ(platform.desktop->beeps, expectedBeeps);
        ASSERT_EQ(scripts().size(), scriptsBefore + 1);
        EXPECT_EQ(scripts().back(), Controller::importAckScript("full", false));
        // No partial file under either name, no hidden temporary file.
        EXPECT_EQ(namesInFolder(), std::vector<std::string>{"1000-a.mp4"});
        // Compared inside EXPECT_TRUE so that a mismatch does not print 96 KiB of content.
        EXPECT_TRUE(readFile(folder() / "1000-a.mp4") == earlierBytes);
        EXPECT_EQ(controller->mediaTray().fileURL(), folder() / "1000-a.mp4");
        // A temporary file unlinked but still open would keep its blocks.
        EXPECT_EQ(disk_->freeBlocks(), freeBefore);
    }

    // The room the failed writes took is back: a file that fits is written.
    platform.clock->now = 1001;
    import("after", "c.mp4", base64Of(96 * 1024, "Q0ND"));
    // Two files of 96 KiB need 192 of the 256 KiB, so this one fits only if the failed imports
    // gave their blocks back.
    EXPECT_EQ(scripts().back(), Controller::importAckScript("after", true));
    EXPECT_EQ(platform.desktop->beeps, expectedBeeps);
    EXPECT_EQ(readFile(folder() / "1001-c.mp4").size(), 96u * 1024);
    EXPECT_EQ(controller->mediaTray().fileURL(), folder() / "1001-c.mp4");
}

TEST_F(ImportOntoFullDisk, no_inode_left_for_the_new_file_keeps_the_earlier_one) {
    // The root, the import folder and one file: nothing more can be created.
    MOUNT_OR_RETURN("size=256k,nr_inodes=3,mode=0755");
    platform.clock->now = 2000;
    import("e", "a.mp4", "Zmlyc3Q=");
    ASSERT_EQ(scripts().back(), Controller::importAckScript("e", true));

    // For a.mp4 the target 2000-a.mp4 already exists, and overwriting it in place would need no
    // new inode. The refusal and the unchanged "first" show that the import does not write into
    // the existing file.
    for (const std::string name : {"a.mp4", "b.mp4"}) {
        SCOPED_TRACE(name);
        const auto beeps = platform.desktop->beeps;
        import("no-inode", name, "c2Vjb25k");
        EXPECT_EQ(platform.desktop->beeps, beeps + 1);
        EXPECT_EQ(scripts().back(), Controller::importAckScript("no-inode", false));
        EXPECT_EQ(namesInFolder(), std::vector<std::string>{"2000-a.mp4"});
        EXPECT_EQ(readFile(folder() / "2000-a.mp4"), "first");
        EXPECT_EQ(controller->mediaTray().fileURL(), folder() / "2000-a.mp4");
    }
}

TEST_F(ImportOntoFullDisk, no_room_for_the_import_folder_beeps_and_keeps_the_tray_hidden) {
    // Only the root inode: the folder "Quillora" itself cannot be made.
    MOUNT_OR_RETURN("size=256k,nr_inodes=1,mode=0755");
    import("no-folder", "a.mp4", "Zmlyc3Q=");
    EXPECT_EQ(platform.desktop->beeps, 1);
    EXPECT_EQ(scripts(), std::vector<std::string>{Controller::importAckScript("no-folder", false)});
    EXPECT_FALSE(std::filesystem::exists(folder()));
    // No import has succeeded in this test, so there is no earlier file for the tray to show.
    EXPECT_TRUE(controller->mediaTray().isHidden());
}

}  // namespace
}  // namespace quillora::test

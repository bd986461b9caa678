#include "WorkflowExtension/media/ImportFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "quillora/platform/Sizes.h"

namespace quillora::media {
namespace {

// The file system's refusal; `error` is an errno, 0 for none. Names of the
// user's files stay out of it.
Error fileError(const char* what, int error = 0) {
    std::string message(what);
    if (error != 0) message += std::string(": ") + std::strerror(error);
    return {ErrorCode::fileSystem, std::move(message)};
}

constexpr std::string_view kTemporaryPrefix = ".quillora-import-";
constexpr std::string_view kTemporarySuffix = ".part";
constexpr std::size_t kRandomDigits = 16;
constexpr std::size_t kCheckDigits = 8;

bool isLowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Ties the name's random part to the check digits after it, so that a user's
// file is not taken for ours because it looks alike.
std::string checkDigits(std::string_view random) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (char c : std::string_view("quillora import file:"))
        hash = (hash ^ std::uint8_t(c)) * 0x100000001b3u;
    for (char c : random) hash = (hash ^ std::uint8_t(c)) * 0x100000001b3u;
    std::array<char, kCheckDigits + 1> digits{};
    std::snprintf(digits.data(), digits.size(), "%08x", static_cast<unsigned>(hash >> 32));
    return digits.data();
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes now and says whether the close went well: a late write error shows here.
bool closeReporting(FileDescriptor& fd) {
    if (!fd) return true;
    // Linux releases the descriptor even when close reports EINTR: never retry.
    return ::close(fd.release()) == 0;
}

}  // namespace

Result<ImportFolder> ImportFolder::open(const std::filesystem::path& base, const std::string& name,
                                        bool create) {
    ImportFolder folder;
    folder.name_ = name;
    if (create) {
        std::error_code error;
        for (auto missing = base; !missing.empty() && !std::filesystem::exists(missing, error);
             missing = missing.parent_path()) {
            folder.createdBase_.push_back(missing);
            if (missing == missing.parent_path()) break;
        }
        std::filesystem::create_directories(base, error);
        if (error) folder.createdBase_.clear();
    }
    // The base folder may be a symbolic link, or lie below one.
    folder.base_.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.base_) return fileError("the folder the import folder goes in", errno);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    folder.folder_.reset(::openat(folder.base_.get(), name.c_str(), flags));
    if (!folder.folder_ && errno == ENOENT && create) {
        if (::mkdirat(folder.base_.get(), name.c_str(), 0777) == 0) folder.createdFolder_ = true;
        folder.folder_.reset(::openat(folder.base_.get(), name.c_str(), flags));
    }
    // A symbolic link there fails with ELOOP, anything but a folder with ENOTDIR.
    if (!folder.folder_) {
        const int error = errno;
        folder.removeCreatedFolders();
        return fileError("the import folder", error);
    }
    return folder;
}

void ImportFolder::removeCreatedFolders() {
    if (createdFolder_ && base_) ::unlinkat(base_.get(), name_.c_str(), AT_REMOVEDIR);
    createdFolder_ = false;
    for (const auto& created : createdBase_) ::rmdir(created.c_str());
    createdBase_.clear();
}

std::size_t ImportFolder::removeStaleTemporaryFiles() const {
    if (!folder_) return 0;
    FileDescriptor listing(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return 0;
    // The listing owns the descriptor once it is made.
    const Handle<DIR*, ::closedir> entries(::fdopendir(listing.get()));
    if (!entries) return 0;
    (void)listing.release();
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(entries.get())) {
        if (isTemporaryImportName(entry->d_name)) candidates.emplace_back(entry->d_name);
    }

    std::size_t removed = 0;
    for (const auto& name : candidates) {
        struct stat byName {};
        if (::fstatat(folder_.get(), name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(byName.st_mode) || byName.st_uid != ::geteuid()) continue;
        FileDescriptor file(
            ::openat(folder_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (!file || ::fstat(file.get(), &opened) != 0 || !sameFile(byName, opened)) continue;
        // An import under way holds its file locked; a killed panel's lock went with it.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat still {};
        if (::fstatat(folder_.get(), name.c_str(), &still, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFile(still, opened)) {
            continue;
        }
        if (::unlinkat(folder_.get(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

std::string ImportName::choice(unsigned n) const {
    const std::string time = std::to_string(seconds) + "-";
    return n <= 1 ? time + name : time + std::to_string(n) + "-" + name;
}

bool isTemporaryImportName(std::string_view name) {
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
    name.remove_prefix(kTemporaryPrefix.size());
    name.remove_suffix(kTemporarySuffix.size());
    if (name.size() != kRandomDigits + 1 + kCheckDigits || name[kRandomDigits] != '-') return false;
    const auto random = name.substr(0, kRandomDigits);
    const auto check = name.substr(kRandomDigits + 1);
    return isLowerHex(random) && isLowerHex(check) && check == checkDigits(random);
}

std::string newTemporaryImportName() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::array<char, kRandomDigits + 1> random{};
    std::snprintf(random.data(), random.size(), "%016llx",
                  static_cast<unsigned long long>(generator()));
    return std::string(kTemporaryPrefix) + random.data() + "-" + checkDigits(random.data()) +
           std::string(kTemporarySuffix);
}

Result<TemporaryImportFile> TemporaryImportFile::create(const ImportFolder& folder, Kind kind) {
    TemporaryImportFile file;
    file.folder_.reset(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
    if (!file.folder_) return fileError("a descriptor for the import folder", errno);
    if (kind == Kind::unnamedWhereSupported) {
        file.file_.reset(::openat(file.folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (file.file_) {
            file.hold_.reset(::fcntl(file.file_.get(), F_DUPFD_CLOEXEC, 0));
            // Nobody else can know this file yet, so the lock is ours at once.
            if (!file.hold_ || ::flock(file.hold_.get(), LOCK_EX | LOCK_NB) != 0)
                return fileError("locking the import's file", errno);
            return file;
        }
        // The file system has no unnamed files: a named one, below.
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = newTemporaryImportName();
        FileDescriptor fd(::openat(file.folder_.get(), name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            if (errno == EEXIST) continue;
            return fileError("creating the import's file", errno);
        }
        FileDescriptor hold(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!hold) {
            const int error = errno;
            ::unlinkat(file.folder_.get(), name.c_str(), 0);
            return fileError("locking the import's file", error);
        }
        // Another panel's clean-up may have taken the new file for a stale one
        // before it was locked: then it is gone or going, and a new name is tried.
        struct stat opened {
        }, byName{};
        const bool locked = ::flock(hold.get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked || ::fstat(hold.get(), &opened) != 0 ||
            ::fstatat(file.folder_.get(), name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFile(opened, byName)) {
            continue;
        }
        file.file_ = std::move(fd);
        file.hold_ = std::move(hold);
        file.name_ = name;
        return file;
    }
    return fileError("no free name for the import's temporary file");
}

Result<void> TemporaryImportFile::write(const char* data, std::size_t size) {
    if (!file_) return fileError("the import's file is gone");
    while (size > 0) {
        const ssize_t n = ::write(file_.get(), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fileError("write", errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> TemporaryImportFile::copyFrom(int source, std::uint64_t size,
                                           const std::function<bool()>& goOn) {
    if (!file_) return fileError("the import's file is gone");
    // In the kernel, without a trip through this process's memory. Memory files
    // and the import folder's file system differ, so copy_file_range would refuse.
    constexpr std::uint64_t kPiece = std::uint64_t{8} << 20;
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < size) {
        if (!goOn()) return Error{ErrorCode::cancelled, "the import was abandoned"};
        const auto want =
            static_cast<std::size_t>(std::min(kPiece, size - static_cast<std::uint64_t>(offset)));
        const ssize_t n = ::sendfile(file_.get(), source, &offset, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fileError("sendfile", errno);
        // A source shorter than it said (it cannot shrink once sealed, but all the same).
        if (n == 0) return Error{ErrorCode::invalidInput, "the bytes ended before their size"};
    }
    return {};
}

Result<void> TemporaryImportFile::receive(TransferPipeReader& pipe,
                                          const std::function<bool()>& wait,
                                          const std::function<void(std::uint64_t)>& progress) {
    if (!file_) return fileError("the import's file is gone");
    // The pipe's pages go to the file without a trip through this process.
    constexpr std::size_t kMost = kMebibyte;
    for (;;) {
        const auto step = pipe.spliceTo(file_.get(), kMost);
        switch (step.status) {
            case TransferPipeReader::Status::progressed:
                progress(pipe.records().received());
                continue;
            case TransferPipeReader::Status::wouldBlock:
                if (!wait()) return Error{ErrorCode::cancelled, "the import was abandoned"};
                continue;
            case TransferPipeReader::Status::ended:
                return {};
            case TransferPipeReader::Status::failed:
                return pipe.fault().value_or(Error{ErrorCode::invalidInput, "the transfer failed"});
        }
    }
}

int TemporaryImportFile::linkUnnamed(const std::string& target) const {
    const std::string descriptorPath = "/proc/self/fd/" + std::to_string(hold_.get());
    // linkat never replaces: a name that is taken fails with EEXIST.
    if (::linkat(AT_FDCWD, descriptorPath.c_str(), folder_.get(), target.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    if (errno != ENOENT) return -1;
    // Without /proc; this needs a privilege that a user may not have.
    return ::linkat(hold_.get(), "", folder_.get(), target.c_str(), AT_EMPTY_PATH);
}

int TemporaryImportFile::moveNamed(const std::string& target) {
    if (::renameat2(folder_.get(), name_->c_str(), folder_.get(), target.c_str(),
                    RENAME_NOREPLACE) == 0) {
        name_.reset();
        return 0;
    }
    // File systems that cannot rename without replacing (some network ones)
    // can still link without replacing.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::linkat(folder_.get(), name_->c_str(), folder_.get(), target.c_str(), 0) != 0) return -1;
    ::unlinkat(folder_.get(), name_->c_str(), 0);
    name_.reset();
    return 0;
}

void TemporaryImportFile::tagOrigin(const std::string& url) {
    if (!file_ || url.empty()) return;
    // ENOTSUP and the like: the file goes without it.
    ::fsetxattr(file_.get(), "user.xdg.origin.url", url.data(), url.size(), 0);
}

Result<std::string> TemporaryImportFile::commit(const ImportName& name) {
    if (!hold_) return fileError("the import's file is gone");
    // A write error that shows only at close fails the import.
    Result<std::string> placed = fileError("every name for the import is taken");
    if (!closeReporting(file_)) {
        placed = fileError("close", errno);
    } else {
        for (unsigned n = 1; n <= ImportName::maxChoices; ++n) {
            std::string target = name.choice(n);
            if ((name_ ? moveNamed(target) : linkUnnamed(target)) == 0) {
                placed = std::move(target);
                break;
            }
            if (errno != EEXIST) {
                placed = fileError(name_ ? "rename" : "link", errno);
                break;
            }
        }
    }
    discard();
    return placed;
}

void TemporaryImportFile::discard() {
    file_.reset();
    if (name_ && folder_) ::unlinkat(folder_.get(), name_->c_str(), 0);
    name_.reset();
    hold_.reset();
}

ImportFileBeside::ImportFileBeside(const std::filesystem::path& base, const std::string& folderName,
                                   ImportName finalName, std::string originURL)
    : finalName_(std::move(finalName)), originURL_(std::move(originURL)) {
    auto folder = ImportFolder::open(base, folderName, true);
    if (!folder) {
        failure_ = folder.error();
        return;
    }
    folder_.emplace(std::move(*folder));
    folder_->removeStaleTemporaryFiles();
    auto file = TemporaryImportFile::create(*folder_);
    if (!file) {
        failure_ = file.error();
        return;
    }
    file_.emplace(std::move(*file));
}

Result<void> ImportFileBeside::kept(Result<void> step) {
    if (!step) {
        failure_ = step.error();
        file_.reset();
    }
    return step;
}

Result<void> ImportFileBeside::write(const char* data, std::size_t size) {
    if (!file_) return failure_;
    return kept(file_->write(data, size));
}

Result<void> ImportFileBeside::copyFrom(int source, std::uint64_t size,
                                        const std::function<bool()>& goOn) {
    if (!file_) return failure_;
    return kept(file_->copyFrom(source, size, goOn));
}

Result<std::string> ImportFileBeside::commit() {
    if (!file_) return failure_;
    file_->tagOrigin(originURL_);
    auto committed = file_->commit(finalName_);
    file_.reset();
    return committed;
}

Result<void> ImportFileBeside::receive(TransferPipeReader& pipe, const std::function<bool()>& wait,
                                       const std::function<void(std::uint64_t)>& progress) {
    if (!file_) return failure_;
    return kept(file_->receive(pipe, wait, progress));
}

void ImportFileBeside::discardWithCreatedFolders() {
    file_.reset();
    if (folder_) folder_->removeCreatedFolders();
}

}  // namespace quillora::media

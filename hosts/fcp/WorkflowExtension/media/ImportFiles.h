#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/platform/Error.h"
#include "quillora/platform/Handle.h"
#include "quillora/platform/TransferPipe.h"

namespace quillora::media {

// The import folder, held open. The base folder may be reached through
// symbolic links (users move their download folder to another disk); the
// folder's own name in it may not be one, so a link planted there (by an
// unpacked archive, say) never sends imports elsewhere. Everything in the
// folder is created, written and renamed relative to this descriptor.
class ImportFolder {
  public:
    // `base`/`name`; with `create`, what is missing is created first. Fails
    // (`fileSystem`) when `name` is a symbolic link or not a folder, or cannot
    // be opened or created.
    static Result<ImportFolder> open(const std::filesystem::path& base, const std::string& name,
                                     bool create);

    int fd() const { return folder_.get(); }
    // Removes the folders this opening created, if they are still empty.
    void removeCreatedFolders();
    // Removes the temporary files of imports that never finished because their
    // panel was killed: only files named as ours are, that are regular files of
    // this user, and that no import under way holds. Returns how many went.
    std::size_t removeStaleTemporaryFiles() const;

  private:
    ImportFolder() = default;

    FileDescriptor base_;
    FileDescriptor folder_;
    std::string name_;
    bool createdFolder_ = false;
    std::vector<std::filesystem::path> createdBase_;  // deepest first
};

// The name an import is stored under: "<seconds>-<name>", or when a file has
// that name already "<seconds>-2-<name>", "<seconds>-3-<name>" and so on. Editors
// use a dropped file where it lies, so an import never replaces a file.
struct ImportName {
    static constexpr unsigned maxChoices = 1000;

    long long seconds = 0;
    std::string name;

    // The `n`th choice, from 1.
    std::string choice(unsigned n) const;
};

// Whether `name` is one that a temporary import file of ours would have.
bool isTemporaryImportName(std::string_view name);
// A fresh such name.
std::string newTemporaryImportName();

// An import's file while it is written. Where the file system allows it the
// file has no name until it is put in place, so a panel that is killed leaves
// nothing behind; elsewhere it has a hidden name of our own (see
// isTemporaryImportName), and it is locked while it exists so that the clean-up
// of another panel leaves it alone. Put in place with `commit`; removed by
// `discard` or when the object goes.
class TemporaryImportFile {
  public:
    enum class Kind { unnamedWhereSupported, named };

    static Result<TemporaryImportFile> create(const ImportFolder& folder,
                                              Kind kind = Kind::unnamedWhereSupported);
    TemporaryImportFile(TemporaryImportFile&&) = default;
    TemporaryImportFile& operator=(TemporaryImportFile&&) = default;
    ~TemporaryImportFile() { discard(); }

    Result<void> write(const char* data, std::size_t size);
    // Appends `size` bytes of the file `source` from its start, in pieces, as
    // long as `goOn` holds before each.
    Result<void> copyFrom(int source, std::uint64_t size, const std::function<bool()>& goOn);
    // Appends a transfer's bytes as they come, moved by the kernel from its
    // pipe. `wait` blocks until the pipe is readable and says whether to go
    // on; `progress` hears the bytes received so far. Fails with
    // `invalidInput` when the transfer was not what it said (the page's
    // fault), `fileSystem` when the file refused the bytes, `cancelled` when
    // `wait` said to stop.
    Result<void> receive(TransferPipeReader& pipe, const std::function<bool()>& wait,
                         const std::function<void(std::uint64_t)>& progress);
    // Puts the whole file in place under the first choice of `name` that no
    // file has, decided by the file system (a link or a rename that never
    // replaces), so that imports racing in two panels never take one name.
    // The name it got. The temporary file is gone afterwards either way.
    Result<std::string> commit(const ImportName& name);
    // Records where the file came from, as the freedesktop.org attribute
    // "user.xdg.origin.url" (what browsers record of a download); silently
    // skipped where the file system keeps no such attributes.
    void tagOrigin(const std::string& url);
    void discard();

    // None while the file has no name.
    const std::optional<std::string>& temporaryName() const { return name_; }

  private:
    TemporaryImportFile() = default;
    // 0 or -1 with errno, as the calls they make.
    int linkUnnamed(const std::string& target) const;
    int moveNamed(const std::string& target);

    FileDescriptor folder_;
    FileDescriptor file_;
    // The same open file, locked, kept until the file is in place or gone.
    FileDescriptor hold_;
    std::optional<std::string> name_;
};

// An import's file from the import folder's opening to its final name: the
// folder `base`/`folderName` is opened (what is missing created) and cleared of
// what killed panels left, and the file is written as a temporary file beside
// the name it gets only once all of it was written. Every way of importing
// writes through it.
class ImportFileBeside {
  public:
    // `originURL`, when not empty, is recorded on the file as where it came
    // from (TemporaryImportFile::tagOrigin).
    ImportFileBeside(const std::filesystem::path& base, const std::string& folderName,
                     ImportName finalName, std::string originURL = {});

    // False once the folder or the file could not be made or a write failed;
    // later writes are then skipped, and `commit` says what failed.
    bool good() const { return file_.has_value(); }
    Result<void> write(const char* data, std::size_t size);
    Result<void> copyFrom(int source, std::uint64_t size, const std::function<bool()>& goOn);
    Result<void> receive(TransferPipeReader& pipe, const std::function<bool()>& wait,
                         const std::function<void(std::uint64_t)>& progress);
    // Puts the file in place under the first free choice of its final name and
    // returns that name; fails when anything failed.
    Result<std::string> commit();
    // Drops the file, and the folders this opening created when they are still
    // empty: as if the import had been refused before anything was made.
    void discardWithCreatedFolders();
    // Drops the file only.
    void discard() { file_.reset(); }

  private:
    // A step on the file: when it failed, the file goes and why is kept.
    Result<void> kept(Result<void> step);

    const ImportName finalName_;
    const std::string originURL_;
    std::optional<ImportFolder> folder_;
    std::optional<TemporaryImportFile> file_;
    // Why there is no file, once there is none.
    Error failure_{ErrorCode::fileSystem, "the import's file was not made"};
};

}  // namespace quillora::media

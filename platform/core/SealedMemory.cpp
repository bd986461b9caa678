#include "quillora/platform/SealedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillora {

namespace {

// Together these fix both content and length; without the shrink seal, a reader's mapping could
// lose its pages and fault.
constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;

Error failure(const char* call, ErrorCode code = ErrorCode::invalidInput) {
    return {code, std::string(call) + ": " + std::strerror(errno)};
}

Error refused(std::string why) { return {ErrorCode::invalidInput, std::move(why)}; }

}  // namespace

Result<SealedMemoryWriter> SealedMemoryWriter::create(const char* name) {
    FileDescriptor fd(memfd_create(name, MFD_ALLOW_SEALING | MFD_CLOEXEC));
    if (!fd) return failure("memfd_create", ErrorCode::outOfMemory);
    return SealedMemoryWriter(std::move(fd));
}

Result<void> SealedMemoryWriter::append(std::span<const std::uint8_t> bytes) {
    // write(2) rather than a mapping: a writable mapping would keep the seal
    // from taking, and filling one is slower.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return Error{ErrorCode::outOfMemory,
                         "no memory for " + std::to_string(bytes.size()) + " more bytes"};
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<FileDescriptor> SealedMemoryWriter::seal() {
    if (fcntl(fd_.get(), F_ADD_SEALS, kSeals | F_SEAL_SEAL) != 0) {
        return failure("F_ADD_SEALS", ErrorCode::failed);
    }
    return std::move(fd_);
}

Result<void> checkSealedMemory(int fd, std::uint64_t statedSize) {
    // Only memory files carry seals; any other file answers EINVAL.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) return failure("F_GET_SEALS");
    if ((seals & kSeals) != kSeals) {
        return refused("not sealed against writing, growing and shrinking");
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) return failure("fstat");
    if (!S_ISREG(status.st_mode)) return refused("not a regular memory file");
    if (static_cast<std::uint64_t>(status.st_size) != statedSize)
        return refused("holds " + std::to_string(status.st_size) + " bytes, not the " +
                       std::to_string(statedSize) + " stated");
    // A file grown with ftruncate holds pages it never had: a stated size of
    // a TiB that costs the sender nothing would hold the panel's budget, and
    // reads of it would send zeros. Written memory has no hole.
    if (statedSize > 0) {
        const off_t hole = lseek(fd, 0, SEEK_HOLE);
        if (hole < 0) return failure("SEEK_HOLE");
        // Readers give their offsets; the shared position goes back all the same.
        lseek(fd, 0, SEEK_SET);
        if (static_cast<std::uint64_t>(hole) < statedSize)
            return refused("has a hole at byte " + std::to_string(hole));
        // Pages below the last are whole; st_blocks counts 512-byte units.
        const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        const auto held = static_cast<std::uint64_t>(status.st_blocks) * 512;
        if (held < statedSize / page * page)
            return refused("holds " + std::to_string(held) + " bytes of memory for " +
                           std::to_string(statedSize) + " stated");
    }
    return {};
}

}  // namespace quillora

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quillora/platform/Handle.h"

namespace quillora {

// Anonymous memory that one process fills and then seals against every
// further change, so that another process can take its descriptor and read
// the bytes knowing that they can no longer change under it.
class SealedMemoryWriter {
  public:
    // None when the kernel gives no memory file; `error` says why.
    static std::optional<SealedMemoryWriter> create(const char* name, std::string& error);

    // Appends bytes; false when they could not all be written (no memory left).
    [[nodiscard]] bool append(std::span<const std::uint8_t> bytes);
    std::uint64_t size() const { return size_; }
    // Seals the memory (no write, no growth, no shrinking, no further seals)
    // and gives up its descriptor; none on failure, `error` says why.
    std::optional<FileDescriptor> seal(std::string& error);

  private:
    explicit SealedMemoryWriter(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
    std::uint64_t size_ = 0;
};

// Whether `fd` is sealed memory of exactly `statedSize` bytes, as another
// process claims: a memory file that can no longer be written, grown or
// shrunk by anyone. None when it is; otherwise what is wrong, for a log.
std::optional<std::string> sealedMemoryFault(int fd, std::uint64_t statedSize);

}  // namespace quillora

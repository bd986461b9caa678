#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quillora/platform/Error.h"
#include "quillora/platform/Handle.h"

namespace quillora {

// Anonymous memory that one process fills and then seals against every
// further change, so that another process can take its descriptor and read
// the bytes knowing that they can no longer change under it.
class SealedMemoryWriter {
  public:
    // Fails when the kernel gives no memory file.
    static Result<SealedMemoryWriter> create(const char* name);

    // Appends bytes; fails (outOfMemory) when they could not all be written.
    Result<void> append(std::span<const std::uint8_t> bytes);
    std::uint64_t size() const { return size_; }
    // Seals the memory (no write, no growth, no shrinking, no further seals)
    // and gives up its descriptor.
    Result<FileDescriptor> seal();

  private:
    explicit SealedMemoryWriter(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
    std::uint64_t size_ = 0;
};

// Whether `fd` is sealed memory of exactly `statedSize` bytes, as another
// process claims: a memory file that can no longer be written, grown or
// shrunk by anyone. Fails with `invalidInput` and what is wrong, for a log.
Result<void> checkSealedMemory(int fd, std::uint64_t statedSize);

}  // namespace quillora

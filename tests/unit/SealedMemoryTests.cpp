/*
 * Tests both ends of handing bytes to another process in a Linux memory file. The sending end
 * creates a writer, appends to it and seals it into a descriptor; the receiving end passes that
 * descriptor and the stated size to checkSealedMemory before it reads. The first tests follow a
 * proper hand-over, and the last one builds descriptors with raw system calls that each break one
 * condition.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "quillora/platform/SealedMemory.h"

namespace quillora {
namespace {

// Gives 3, 10, 17 and so on, wrapping at 256: index 37 gives 262, stored as 6. Neighbouring bytes
// differ, so a piece written at the wrong place by a few bytes is noticed.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// Refused as data another process got wrong, with a reason for the log.
::testing::AssertionResult refused(const Result<void>& checked) {
    if (checked) return ::testing::AssertionFailure() << "accepted";
    // Another error code, or a refusal without text, fails the test as well.
    if (checked.error().code != ErrorCode::invalidInput || checked.error().message.empty()) {
        return ::testing::AssertionFailure() << "refused as \"" << checked.error().message << '"';
    }
    return ::testing::AssertionSuccess();
}

TEST(SealedMemory, what_is_written_is_read_back_and_can_no_longer_change) {
    auto writer = SealedMemoryWriter::create("test");
    ASSERT_TRUE(writer) << writer.error().message;
    // 3,145,733 bytes, which is no multiple of the page size, so the last page is partly filled.
    const auto bytes = pattern(3 * 1024 * 1024 + 5);
    ASSERT_TRUE(writer->append({bytes.data(), 1024 * 1024}));
    // The second piece must go on where the first ended; the comparison with the whole pattern
    // below proves it.
    ASSERT_TRUE(writer->append({bytes.data() + 1024 * 1024, bytes.size() - 1024 * 1024}));
    EXPECT_EQ(writer->size(), bytes.size());
    auto fd = writer->seal();
    ASSERT_TRUE(fd) << fd.error().message;

    EXPECT_TRUE(checkSealedMemory(fd->get(), bytes.size()));
    std::vector<std::uint8_t> read(bytes.size());
    // pread names its offset, so the position left behind by the writing does not matter.
    ASSERT_EQ(pread(fd->get(), read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
    EXPECT_EQ(read, bytes);

    // The receiver's guarantees: no write, no growth, no shrinking, no writable mapping.
    const std::uint8_t one = 1;
    EXPECT_EQ(pwrite(fd->get(), &one, 1, 0), -1);
    EXPECT_EQ(ftruncate(fd->get(), 1), -1);
    EXPECT_EQ(ftruncate(fd->get(), static_cast<off_t>(bytes.size()) + 1), -1);
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0), MAP_FAILED);
    // Adding a seal fails once a memory file carries F_SEAL_SEAL, so the set of seals is final
    // too.
    EXPECT_EQ(fcntl(fd->get(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE), -1);
}

// No append at all: zero bytes is a valid size as long as the seals are there. The refusals below
// that state a size of 0 rely on this, since the size cannot be their reason.
TEST(SealedMemory, an_empty_file_can_be_sealed_and_handed_over) {
    auto writer = SealedMemoryWriter::create("empty");
    ASSERT_TRUE(writer) << writer.error().message;
    auto fd = writer->seal();
    ASSERT_TRUE(fd) << fd.error().message;
    EXPECT_TRUE(checkSealedMemory(fd->get(), 0));
}

// What a sender that misbehaves may hand over: each must be refused.
TEST(SealedMemory, descriptors_that_are_not_sealed_memory_of_the_stated_size_are_refused) {
    auto make = [&](std::size_t size) {
        auto writer = SealedMemoryWriter::create("fault");
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // lambda that returns one.
        EXPECT_TRUE(writer) << writer.error().message;
        const auto bytes = pattern(size);
        EXPECT_TRUE(writer->append(bytes));
        return std::move(*writer);
    };

    // The writer is a temporary and gone after this line, so the descriptor has to live on without
    // it. The size must match exactly: 99 and 101 are both refused for 100 bytes.
    auto sealed = make(100).seal();
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(refused(checkSealedMemory(sealed->get(), 99))) << "smaller than stated";
    EXPECT_TRUE(refused(checkSealedMemory(sealed->get(), 101))) << "larger than stated";

    FileDescriptor unsealed(memfd_create("unsealed", MFD_ALLOW_SEALING | MFD_CLOEXEC));
    ASSERT_TRUE(unsealed);
    EXPECT_TRUE(refused(checkSealedMemory(unsealed.get(), 0))) << "no seals";

    FileDescriptor growable(memfd_create("growable", MFD_ALLOW_SEALING | MFD_CLOEXEC));
    ASSERT_EQ(fcntl(growable.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK), 0);
    EXPECT_TRUE(refused(checkSealedMemory(growable.get(), 0))) << "may still grow";

    FileDescriptor futureWrite(memfd_create("future", MFD_ALLOW_SEALING | MFD_CLOEXEC));
    // Growing and shrinking are sealed here, so the weaker write seal is the one thing left to
    // object to.
    ASSERT_EQ(
        fcntl(futureWrite.get(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_GROW | F_SEAL_SHRINK),
        0);
    EXPECT_TRUE(refused(checkSealedMemory(futureWrite.get(), 0)))
        << "a mapping made before the seal may still write";

    // Sealed memory of the stated size whose pages were never written: a
    // forged "upload" of a TiB that costs its sender nothing.
    auto sparse = [](off_t size, std::size_t written) {
        FileDescriptor fd(memfd_create("sparse", MFD_ALLOW_SEALING | MFD_CLOEXEC));
        const auto bytes = pattern(written);
        EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(written));
        // Extends the file without giving it memory for the new part. This and the write must come
        // before the seals, which would forbid both.
        EXPECT_EQ(ftruncate(fd.get(), size), 0);
        EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK), 0);
        return fd;
    };
    // The stated size is the file's true size in each case, so the unwritten pages are the only
    // ground for refusal. off_t{1} keeps the shift by 40 in a 64-bit type.
    for (const auto& [size, written, what] :
         std::vector<std::tuple<off_t, std::size_t, const char*>>{
             {off_t{1} << 40, 1, "a TiB of which one byte was written"},
             {off_t{8} << 20, 4 << 20, "a hole after what was written"},
             {off_t{1} << 20, 0, "nothing written at all"}}) {
        auto fd = sparse(size, written);
        EXPECT_TRUE(refused(checkSealedMemory(fd.get(), static_cast<std::uint64_t>(size)))) << what;
    }

    // Without MFD_ALLOW_SEALING a memory file starts with F_SEAL_SEAL set, so the other seals can
    // never be added.
    FileDescriptor unsealable(memfd_create("unsealable", MFD_CLOEXEC));
    EXPECT_TRUE(refused(checkSealedMemory(unsealable.get(), 0))) << "a memory file without seals";

    char path[] = "/tmp/quillora-sealed-XXXXXX";
    FileDescriptor regular(mkstemp(path));
    ASSERT_TRUE(regular);
    // The open descriptor keeps the file usable, and nothing stays in /tmp even if a later check
    // fails.
    unlink(path);
    EXPECT_TRUE(refused(checkSealedMemory(regular.get(), 0))) << "a file on disk";

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    FileDescriptor readEnd(ends[0]), writeEnd(ends[1]);
    EXPECT_TRUE(refused(checkSealedMemory(readEnd.get(), 0))) << "a pipe";

    EXPECT_TRUE(refused(checkSealedMemory(-1, 0))) << "no descriptor";
}

}  // namespace
}  // namespace quillora

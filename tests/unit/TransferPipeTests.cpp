/*
 * Runs both ends of a transfer pipe in one process. The writer frames bytes as records and closes
 * with an end record; the reader strips the framing, checks it, and hands the payload to a buffer
 * or a file. Neither end waits for the other: a full or empty pipe is reported back, which lets a
 * single thread alternate between them. The remaining tests close one end early, write records by
 * hand or make the output file fail, and check how the failure shows.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quillora/platform/TransferPipe.h"

namespace quillora {
namespace {

// What a write hears once the panel's end has gone.
bool readerGone(const Result<std::size_t>& written) {
    // A full pipe is a success with a count of 0, so it is not mistaken for a reader that has
    // gone.
    return !written && written.error().code == ErrorCode::cancelled;
}

using Status = TransferPipeReader::Status;

// The cast keeps the low 8 bits: index 20 gives 265, stored as 9. Neighbouring bytes differ, so
// lost or shifted data shows up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return bytes;
}

class TransferPipe : public testing::Test {
  protected:
    // A reader gone makes the next write fail, not end the test.
    void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_IGN); }
    // Restores what was set before, so that ignoring the signal does not leak into other tests.
    void TearDown() override { std::signal(SIGPIPE, previous_); }

  private:
    void (*previous_)(int) = nullptr;
};

// Writer and reader take turns on one thread, each until the pipe is full or
// empty: the writer never blocks, and what arrives is what was written.
// `toFile`: the reader has the kernel move the payload into a file.
std::vector<std::uint8_t> roundTrip(const std::vector<std::uint8_t>& bytes,
                                    std::optional<std::uint64_t> stated, bool toFile,
                                    Status& last) {
    auto pipe = TransferPipeWriter::create();
    EXPECT_TRUE(pipe);
    TransferPipeReader reader(std::move(pipe->readEnd), stated);
    FileDescriptor file;
    if (toFile) {
        char path[] = "/tmp/quillora-transfer-XXXXXX";
        file.reset(mkstemp(path));
        // The file lives on through its descriptor and vanishes when that closes, however the
        // function is left.
        unlink(path);
    }
    std::vector<std::uint8_t> received;
    std::vector<char> buffer(300 * 1024 + 7);
    std::size_t offset = 0, chunk = 0;
    bool finished = false;
    // One byte, 4 KiB, 3 MiB, one byte over 64 KiB, and 100 bytes, used in turn.
    const std::size_t chunks[] = {1, 4096, 3 << 20, 65537, 100};
    last = Status::wouldBlock;
    while (last != Status::ended && last != Status::failed) {
        // The page's chunks come in every size.
        while (!finished) {
            // Checked before writing, so empty input goes straight to its end record.
            if (offset == bytes.size()) {
                auto done = pipe->writer.finish();
                EXPECT_TRUE(done);
                // A false result means the end did not fit yet. It is tried again once the reader
                // has made room.
                if (!done || !*done) break;
                finished = true;
                break;
            }
            // The last chunk is cut to what remains. For 5 MiB + 3 bytes, one round of sizes takes
            // 3215462, and the 3 MiB entry of the second round is cut to 2023324.
            const std::size_t size = std::min(chunks[chunk % 5], bytes.size() - offset);
            auto taken = pipe->writer.write({bytes.data() + offset, size});
            EXPECT_TRUE(taken);
            if (!taken || *taken == 0) break;
            offset += *taken;
            // After a partial write the same entry is used again from the new offset.
            if (*taken == size) ++chunk;
        }
        // Reads until there is no progress: wouldBlock gives the writer its turn, while ended or
        // failed also stops the outer loop.
        for (;;) {
            auto step = toFile ? reader.spliceTo(file.get(), 1 << 20) : reader.read(buffer);
            last = step.status;
            if (step.status != Status::progressed) break;
            if (!toFile)
                received.insert(received.end(), buffer.begin(), buffer.begin() + step.bytes);
        }
    }
    if (toFile) {
        // The count covers payload without headers, so it is the length the file should have.
        received.resize(static_cast<std::size_t>(reader.records().received()));
        EXPECT_EQ(pread(file.get(), received.data(), received.size(), 0),
                  static_cast<ssize_t>(received.size()));
    }
    return received;
}

TEST_F(TransferPipe,
       bytes_arrive_as_written_into_a_buffer_or_a_file_with_or_without_a_stated_size) {
    const auto bytes = pattern((5u << 20) + 3);
    for (bool toFile : {false, true}) {
        for (std::optional<std::uint64_t> stated :
             {std::optional<std::uint64_t>(bytes.size()), std::optional<std::uint64_t>()}) {
            SCOPED_TRACE(std::string(toFile ? "file" : "buffer") + (stated ? ", sized" : ""));
            Status last;
            const auto received = roundTrip(bytes, stated, toFile, last);
            EXPECT_EQ(last, Status::ended);
            EXPECT_TRUE(received == bytes);
        }
    }
    Status last;
    // No payload and a stated size of 0 still need an end record to count as ended.
    EXPECT_TRUE(roundTrip({}, 0, false, last).empty());
    EXPECT_EQ(last, Status::ended) << "an empty transfer";
}

TEST_F(TransferPipe, a_writer_ahead_of_its_reader_holds_no_more_than_the_pipe) {
    auto pipe = TransferPipeWriter::create();
    ASSERT_TRUE(pipe);
    const auto bytes = pattern(8u << 20);
    auto taken = pipe->writer.write(bytes);
    ASSERT_TRUE(taken);
    // Asked of the kernel, since a pipe's capacity is not the same on every system.
    const auto capacity = static_cast<std::size_t>(fcntl(pipe->writer.fd(), F_GETPIPE_SZ));
    EXPECT_LE(*taken, capacity);
    EXPECT_GT(*taken, 0u);
    EXPECT_EQ(pipe->writer.write(bytes), 0u) << "full: it waits";

    // The reader goes (the panel refused the transfer): the writer hears it.
    pipe->readEnd.reset();
    // The pipe was still full, so the result has to change from 0 to an error.
    EXPECT_TRUE(readerGone(pipe->writer.write(bytes)));
}

// What a web process that lies may write; each fails the transfer.
TEST_F(TransferPipe, records_that_cannot_be_believed_fail_the_transfer) {
    // Sixteen bytes in the machine's own byte order: magic at 0, kind at 4, length at 8.
    auto header = [](std::uint32_t magic, std::uint32_t kind, std::uint64_t length) {
        std::string bytes(16, '\0');
        std::memcpy(bytes.data(), &magic, 4);
        std::memcpy(bytes.data() + 4, &kind, 4);
        std::memcpy(bytes.data() + 8, &length, 8);
        return bytes;
    };
    const std::uint32_t magic = TransferRecordHeader::kMagic;
    auto data = [&](std::string payload) { return header(magic, 1, payload.size()) + payload; };
    // In an end record the length field is the total payload sent, and no payload follows it.
    auto end = [&](std::uint64_t total) { return header(magic, 2, total); };
    struct Case {
        std::string content;
        std::optional<std::uint64_t> stated;
        const char* what;
    };
    // A data record for "abc" is 16 + 3 bytes, so cutting it to 17 leaves one payload byte.
    // Cutting an end record to 9 stops inside its length field.
    for (const auto& c : std::vector<Case>{
             {data("abc"), 3, "closed without an end"},
             {data("abc").substr(0, 17), 3, "closed inside a payload"},
             {data("abc") + end(3).substr(0, 9), 3, "closed inside a header"},
             {data("abc") + end(4), std::nullopt, "an end that counts more than came"},
             {data("abc") + end(2), std::nullopt, "an end that counts less than came"},
             {data("abc") + end(3), 4, "short of the stated size"},
             {data("abc") + data("d"), 3, "past the stated size"},
             {header(0x12345678, 1, 3) + "abc" + end(3), 3, "not a record"},
             {header(magic, 1, 0) + data("abc") + end(3), 3, "an empty record"},
             {header(magic, 1, kTransferRecordMost + 1), std::nullopt, "an oversized record"},
             {header(magic, 3, 0) + data("abc") + end(3), 3, "an unknown kind"},
         }) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        FileDescriptor writeEnd(ends[1]);
        // The longest content is 51 bytes, so it fits in the pipe before anyone reads.
        ASSERT_EQ(write(writeEnd.get(), c.content.data(), c.content.size()),
                  static_cast<ssize_t>(c.content.size()));
        // Closed before reading, or the cases that are cut short would never reach an end of file.
        writeEnd.reset();
        TransferPipeReader reader{FileDescriptor(ends[0]), c.stated};
        std::vector<char> buffer(64);
        TransferPipeReader::Step step{Status::progressed};
        while (step.status == Status::progressed) step = reader.read(buffer);
        EXPECT_EQ(step.status, Status::failed);
        EXPECT_TRUE(reader.fault());
        // Even a failed transfer must not count more than was stated: with 3 stated, the extra "d"
        // stays out. Without a stated size this check cannot fail.
        EXPECT_LE(reader.records().received(), c.stated.value_or(UINT64_MAX));
    }
}

TEST_F(TransferPipe, a_file_that_refuses_the_bytes_fails_the_transfer) {
    auto pipe = TransferPipeWriter::create();
    ASSERT_TRUE(pipe);
    TransferPipeReader reader(std::move(pipe->readEnd), std::nullopt);
    const auto bytes = pattern(1000);
    ASSERT_EQ(pipe->writer.write(bytes), bytes.size());
    // Opened for reading only: every write to it fails, as a full disk's would.
    FileDescriptor readOnly(open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(reader.spliceTo(readOnly.get(), 1 << 20).status, Status::failed);
    EXPECT_TRUE(reader.fault());
    // The reader is still in scope, so it is the failure itself that has to close the read end.
    EXPECT_TRUE(readerGone(pipe->writer.write(bytes))) << "the writer hears that nobody reads";
}

}  // namespace
}  // namespace quillora

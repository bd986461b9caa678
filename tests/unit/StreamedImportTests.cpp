// Imports whose bytes come through a transfer pipe, as the page's process
// writes them: the staging on its own, with a real pipe and real files.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "ImportStagingAlone.h"
#include "quillora/platform/TransferPipe.h"
#include "support/Bytes.h"

namespace quillora::test {
namespace {

// What a write hears once the panel's end has gone.
bool readerGone(const Result<std::size_t>& written) {
    return !written && written.error().code == ErrorCode::cancelled;
}

std::vector<std::uint8_t> patternBytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 13 + 5) & 255);
    return bytes;
}

// A transfer whose writer has written `bytes` (no more than the pipe holds)
// and, with `finish`, its end.
struct Sent {
    std::shared_ptr<IncomingTransfer> transfer = std::make_shared<IncomingTransfer>();
    std::optional<TransferPipeWriter> writer;
};
Sent sent(const std::vector<std::uint8_t>& bytes, std::optional<std::uint64_t> stated,
          bool finish = true) {
    Sent result;
    auto pipe = TransferPipeWriter::create();
    EXPECT_TRUE(pipe);
    EXPECT_EQ(pipe->writer.write(bytes), bytes.size());
    if (finish) {
        EXPECT_EQ(pipe->writer.finish(), true);
    }
    result.transfer->pipe = std::move(pipe->readEnd);
    result.transfer->size = stated;
    result.writer.emplace(std::move(pipe->writer));
    return result;
}

class StreamedImport : public ImportStagingAlone {
  protected:
    void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { std::signal(SIGPIPE, previous_); }
    void stageStreamed(nlohmann::json body, std::shared_ptr<IncomingTransfer> transfer) {
        staging->stage(std::move(body), {nullptr, nullptr, std::move(transfer)}, kDocument);
    }

  private:
    void (*previous_)(int) = nullptr;
};

TEST_F(StreamedImport,
       bytes_go_into_place_and_transfers_that_are_not_what_they_said_fail_without_a_beep) {
    const auto bytes = patternBytes(600 * 1024 + 3);
    platform.imports->hold = true;
    auto good = sent(bytes, bytes.size());
    auto unsized = sent(bytes, std::nullopt);
    auto abandoned = sent(bytes, std::nullopt, false);
    abandoned.writer.reset();  // closed without its end: the page's stream failed
    auto shorter = sent(bytes, bytes.size() + 1);
    auto longer = sent(bytes, bytes.size() - 1);
    stageStreamed({{"ackId", "good"}, {"name", "good.bin"}}, good.transfer);
    stageStreamed({{"ackId", "unsized"}, {"name", "unsized.bin"}}, unsized.transfer);
    stageStreamed({{"ackId", "abandoned"}, {"name", "abandoned.bin"}}, abandoned.transfer);
    stageStreamed({{"ackId", "short"}, {"name", "short.bin"}}, shorter.transfer);
    stageStreamed({{"ackId", "long"}, {"name", "long.bin"}}, longer.transfer);
    // "data" that was no media, or came beside a text: a transfer without a pipe.
    stageStreamed({{"ackId", "no-media"}, {"name", "x.bin"}}, std::make_shared<IncomingTransfer>());
    // Each transfer holds its window, not its size.
    EXPECT_EQ(budget->held(), 5 * kTransferWindow);

    settle();
    EXPECT_EQ(answers, (std::vector<Answered>{{"good", folder() / "1700000042-good.bin", 0},
                                              {"unsized", folder() / "1700000042-unsized.bin", 0},
                                              {"abandoned", std::nullopt, 0},
                                              {"short", std::nullopt, 0},
                                              {"long", std::nullopt, 0},
                                              {"no-media", std::nullopt, 0}}));
    const std::string expected(bytes.begin(), bytes.end());
    EXPECT_TRUE(readFile(folder() / "1700000042-good.bin") == expected);
    EXPECT_TRUE(readFile(folder() / "1700000042-unsized.bin") == expected);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()),
                            std::filesystem::directory_iterator()),
              2)
        << "no temporary file and no file of a failed transfer";
    EXPECT_EQ(budget->held(), 0u);
}

TEST_F(StreamedImport, a_folder_that_cannot_be_made_beeps_and_the_writer_hears_that_nobody_reads) {
    // A file where the import folder's parent should be.
    std::filesystem::create_directories(temp.path());
    writeFile(temp.path() / "Downloads", "not a folder");
    platform.imports->hold = true;
    auto transfer = sent(patternBytes(10), 10, false);
    stageStreamed({{"ackId", "nowhere"}, {"name", "a.bin"}}, transfer.transfer);
    settle();
    EXPECT_EQ(answers, (std::vector<Answered>{{"nowhere", std::nullopt, 1}}));
    EXPECT_TRUE(readerGone(transfer.writer->write(patternBytes(10))));
}

// The queue waits on the pipe in its own thread; a staging that goes wakes it,
// and the file it was writing goes with it.
TEST_F(StreamedImport, a_staging_that_goes_while_the_page_is_slow_leaves_no_file) {
    platform.imports->hold = true;
    auto transfer = sent(patternBytes(1000), std::nullopt, false);
    stageStreamed({{"ackId", "slow"}, {"name", "slow.bin"}}, transfer.transfer);
    std::thread queue([&] { platform.imports->runNext(); });
    // Shown by order: the queue holds the import's file while it waits.
    while (!std::filesystem::exists(folder())) std::this_thread::yield();
    staging.reset();
    queue.join();
    platform.queue->drain();
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()),
                            std::filesystem::directory_iterator()),
              0);
    EXPECT_TRUE(readerGone(transfer.writer->write(patternBytes(10))));
}

}  // namespace
}  // namespace quillora::test

#pragma once

// Media that the page hands over as bytes (an ArrayBuffer, a Blob, a stream)
// go from the web process extension to the panel through a pipe of their own:
// its read end crosses to the panel once, and the bytes follow in records,
// each a header and its payload. The pipe's capacity is the transfer's window:
// a writer that is ahead of the reader waits, so neither side ever holds more.
// The web process is no more trusted than the page: the panel checks every
// record and believes nothing it cannot count itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quillora/platform/Error.h"
#include "quillora/platform/Handle.h"
#include "quillora/platform/Sizes.h"

namespace quillora {

// In the relay's world: quilloraOpenTransfer(envelopeJson, statedSize or -1)
// gives the transfer's id, or 0.
inline constexpr const char* kOpenTransferFunction = "quilloraOpenTransfer";
// In the page's world until its shim takes it at document start: an object
// of write(id, uint8Array, offset), finish(id), wait(id, callback), abandon(id).
inline constexpr const char* kTransferPipeObject = "__quilloraTransferPipe";

// The user message that hands over a transfer's read end:
// (s envelopeJson, t transferId, t statedSize or kTransferSizeUnknown).
inline constexpr const char* kTransferOpenMessage = "quillora-transfer-open";
inline constexpr std::uint64_t kTransferSizeUnknown = UINT64_MAX;

// What the writer asks the pipe to hold, and what a transfer counts against
// the panel's budget while it lasts.
inline constexpr std::size_t kTransferWindow = kMebibyte;
// The most payload one record carries.
inline constexpr std::size_t kTransferRecordMost = kMebibyte;

// A record's header: magic, kind, and for `data` the payload's size that
// follows, for `end` the number of bytes the transfer carried in all. An end
// record closes a transfer; a pipe that closes without one was abandoned.
struct TransferRecordHeader {
    static constexpr std::uint32_t kMagic = 0x31505451;  // "QTP1"
    enum class Kind : std::uint32_t { data = 1, end = 2 };
    static constexpr std::size_t kSize = 16;

    Kind kind = Kind::data;
    std::uint64_t length = 0;

    std::array<std::uint8_t, kSize> encode() const;
};

// The panel's reading of a transfer's records: which comes next, and whether
// what came so far is believable. Pure; the fuzz target drives it.
class TransferRecords {
  public:
    explicit TransferRecords(std::optional<std::uint64_t> statedSize) : statedSize_(statedSize) {}

    // Whether a header is due (otherwise `payloadLeft()` bytes of payload).
    bool wantsHeader() const { return !ended_ && !fault_ && payloadLeft_ == 0; }
    std::uint64_t payloadLeft() const { return payloadLeft_; }
    // Reads a header; an error (kept in `fault()`) when it cannot be
    // believed: not ours, an empty or oversized record, bytes past the stated
    // size, an end whose count is not what came or that comes short of the
    // stated size.
    Result<void> acceptHeader(std::span<const std::uint8_t, TransferRecordHeader::kSize> bytes);
    // `count` bytes of the current payload were taken (at most payloadLeft()).
    void payloadTaken(std::uint64_t count);

    bool ended() const { return ended_; }
    const std::optional<Error>& fault() const { return fault_; }
    std::uint64_t received() const { return received_; }
    const std::optional<std::uint64_t>& statedSize() const { return statedSize_; }

  private:
    const std::optional<std::uint64_t> statedSize_;
    std::uint64_t received_ = 0;
    std::uint64_t payloadLeft_ = 0;
    bool ended_ = false;
    std::optional<Error> fault_;

    Result<void> refuse(std::string why);
};

// The web process's end: frames bytes into records and never blocks. Its
// descriptor is non-blocking; a write that finds the pipe full takes what
// fits (perhaps nothing) and the caller waits until it is writable again.
class TransferPipeWriter {
  public:
    // A new pipe whose read end is for the panel.
    struct Pipe;
    static Result<Pipe> create();

    explicit TransferPipeWriter(FileDescriptor writeEnd) : fd_(std::move(writeEnd)) {}
    int fd() const { return fd_.get(); }

    // Bytes of `bytes` taken now (0 when the pipe is full); `cancelled` when
    // the reader has gone (the panel refused or ended the transfer).
    Result<std::size_t> write(std::span<const std::uint8_t> bytes);
    // Writes the end record; false while the pipe has no room for it yet,
    // `cancelled` when the reader has gone. The descriptor is closed once it
    // was written.
    Result<bool> finish();
    // Closes the pipe without an end: the panel takes the transfer as abandoned.
    void abandon() { fd_.reset(); }
    std::uint64_t written() const { return written_; }

  private:
    // Writes the rest of a header begun earlier; false while it could not.
    Result<bool> flushHeader();

    FileDescriptor fd_;
    std::uint64_t written_ = 0;
    std::uint64_t payloadLeft_ = 0;
    std::array<std::uint8_t, TransferRecordHeader::kSize> header_{};
    std::size_t headerLeft_ = 0;
};

struct TransferPipeWriter::Pipe {
    FileDescriptor readEnd;
    TransferPipeWriter writer;
};

// The panel's end. Reads records from a non-blocking read end: uploads take
// payload into a buffer, imports have the kernel move it into their file.
class TransferPipeReader {
  public:
    enum class Status {
        progressed,  // bytes moved
        wouldBlock,  // nothing to read now: wait for the descriptor
        ended,       // the end record came and every count held
        failed,      // abandoned, not believable, or the file refused the bytes
    };
    struct Step {
        Status status;
        std::size_t bytes = 0;
    };

    // Takes over the read end and makes it non-blocking.
    TransferPipeReader(FileDescriptor readEnd, std::optional<std::uint64_t> statedSize);
    int fd() const { return fd_.get(); }
    const TransferRecords& records() const { return records_; }
    // Why the transfer failed, none while it has not: `fileSystem` when the
    // file refused the bytes (a full disk), `invalidInput` when what came
    // cannot be believed or the pipe closed before its end.
    const std::optional<Error>& fault() const { return fault_; }

    // Payload into `out`.
    Step read(std::span<char> out);
    // Payload moved by the kernel to the end of the open file `file`, at most
    // `most` bytes; ENOSPC and the like fail the transfer.
    Step spliceTo(int file, std::size_t most);

  private:
    // Reads headers until payload is due; none when payload is due now.
    std::optional<Step> advance();
    Step fail(Error why);

    FileDescriptor fd_;
    // Between the transfer's pipe and a file (spliceTo), made on first use.
    FileDescriptor relayRead_;
    FileDescriptor relayWrite_;
    TransferRecords records_;
    std::array<std::uint8_t, TransferRecordHeader::kSize> header_{};
    std::size_t headerHave_ = 0;
    std::optional<Error> fault_;
};

}  // namespace quillora

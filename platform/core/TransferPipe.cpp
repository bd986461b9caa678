/*
 * Carries one stream of bytes through a pipe as records: a header with magic, kind and length,
 * followed by the payload if it is a data record. The writer does not wait for room; it remembers
 * a half-sent header or payload, so the caller offers the untaken bytes again and then repeats
 * finish until it returns true. The reader passes each header to TransferRecords, which checks it
 * and counts the payload, and then reads or splices that payload out. Only an end record with the
 * right total completes a transfer.
 */
#include "quillora/platform/TransferPipe.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillora {

namespace {

// Numbers travel in the machine's own byte order, so both ends must share it. Copying with memcpy
// lets them sit at any alignment.
void put32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }
void put64(std::uint8_t* at, std::uint64_t value) { std::memcpy(at, &value, sizeof value); }
std::uint32_t get32(const std::uint8_t* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
std::uint64_t get64(const std::uint8_t* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

std::array<std::uint8_t, TransferRecordHeader::kSize> TransferRecordHeader::encode() const {
    std::array<std::uint8_t, kSize> bytes{};
    put32(bytes.data(), kMagic);
    put32(bytes.data() + 4, static_cast<std::uint32_t>(kind));
    // For a data record this is the size of the payload that follows, for an end record the total
    // of all payloads.
    put64(bytes.data() + 8, length);
    return bytes;
}

// The fault is kept as well as returned, since the reader fetches it through fault() afterwards.
Result<void> TransferRecords::refuse(std::string why) {
    fault_ = Error{ErrorCode::invalidInput, std::move(why)};
    return *fault_;
}

Result<void> TransferRecords::acceptHeader(
    std::span<const std::uint8_t, TransferRecordHeader::kSize> bytes) {
    if (!wantsHeader())
        return refuse(ended_ ? "a record after the end" : "a header inside a payload");
    if (get32(bytes.data()) != TransferRecordHeader::kMagic) {
        return refuse("not a record");
    }
    const auto kind = static_cast<TransferRecordHeader::Kind>(get32(bytes.data() + 4));
    const std::uint64_t length = get64(bytes.data() + 8);
    switch (kind) {
        case TransferRecordHeader::Kind::data:
            if (length == 0 || length > kTransferRecordMost) {
                return refuse("a record of " + std::to_string(length) + " bytes");
            }
            // The subtraction cannot wrap, because each earlier record was held to the same limit.
            // With 100 stated and 60 received, a record of 40 passes and one of 41 is refused.
            if (statedSize_ && length > *statedSize_ - received_) {
                return refuse("more bytes than the " + std::to_string(*statedSize_) + " stated");
            }
            payloadLeft_ = length;
            return {};
        case TransferRecordHeader::Kind::end:
            // Payloads of 6 and 4 bytes need an end that says 10.
            if (length != received_) {
                return refuse("an end that counts " + std::to_string(length) + " bytes of " +
                              std::to_string(received_));
            }
            if (statedSize_ && received_ != *statedSize_) {
                return refuse("ended after " + std::to_string(received_) + " of the " +
                              std::to_string(*statedSize_) + " bytes stated");
            }
            ended_ = true;
            return {};
    }
    // The kind was cast from bytes off the pipe, so it may match no enumerator and fall through
    // the switch.
    return refuse("a record of an unknown kind");
}

void TransferRecords::payloadTaken(std::uint64_t count) {
    // Clamped so that payloadLeft_ cannot wrap below zero.
    count = std::min(count, payloadLeft_);
    payloadLeft_ -= count;
    received_ += count;
}

namespace {

// What the panel's end makes of a transfer it cannot take: the writer's
// fault, whatever broke.
Error transferFault(std::string why) { return {ErrorCode::invalidInput, std::move(why)}; }

Error readerGone() { return {ErrorCode::cancelled, "the transfer's reader has gone"}; }

// Reads errno, so it has to be called before anything else can change it.
Error systemError(const char* call) {
    return {errno == ENOMEM ? ErrorCode::outOfMemory : ErrorCode::failed,
            std::string(call) + ": " + std::strerror(errno)};
}

}  // namespace

Result<TransferPipeWriter::Pipe> TransferPipeWriter::create() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return systemError("pipe");
    // Both ends get an owner at once, so the early return below closes them.
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    // Only the writer's side never blocks; the reader chooses for its own.
    if (::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK) != 0) return systemError("fcntl");
    // As large a window as an unprivileged process may ask for; the default
    // (64 KiB) when refused.
    ::fcntl(writeEnd.get(), F_SETPIPE_SZ, static_cast<int>(kTransferWindow));
    return Pipe{std::move(readEnd), TransferPipeWriter(std::move(writeEnd))};
}

// Sends what is left of header_, resuming after the bytes already written; false means the pipe is
// full and a later call must go on.
Result<bool> TransferPipeWriter::flushHeader() {
    while (headerLeft_ > 0) {
        const ssize_t n =
            ::write(fd_.get(), header_.data() + header_.size() - headerLeft_, headerLeft_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return false;
        // EPIPE comes back only if SIGPIPE does not end the process first.
        if (n <= 0) return readerGone();
        headerLeft_ -= static_cast<std::size_t>(n);
    }
    return true;
}

// Returns how many bytes were taken, possibly none when the pipe is full. A sent header has
// promised its length: if it said 100 and 60 went out, the next 40 bytes offered complete that
// record before a new header is made.
Result<std::size_t> TransferPipeWriter::write(std::span<const std::uint8_t> bytes) {
    if (!fd_) return readerGone();
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        const auto header = flushHeader();
        if (!header) return header.error();
        if (!*header) break;
        // A new record opens only once the last payload is out; the next turn of the loop sends
        // its header.
        if (payloadLeft_ == 0) {
            payloadLeft_ = std::min(bytes.size() - taken, kTransferRecordMost);
            header_ = TransferRecordHeader{TransferRecordHeader::Kind::data, payloadLeft_}.encode();
            headerLeft_ = header_.size();
            continue;
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, bytes.size() - taken));
        const ssize_t n = ::write(fd_.get(), bytes.data() + taken, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) return readerGone();
        taken += static_cast<std::size_t>(n);
        payloadLeft_ -= static_cast<std::uint64_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    return taken;
}

Result<bool> TransferPipeWriter::finish() {
    if (!fd_) return readerGone();
    // A record's payload is always written whole before the next header: the
    // caller's last write is complete once it reported every byte taken.
    if (payloadLeft_ > 0) return Error{ErrorCode::invalidInput, "an end inside a record"};
    // A header still pending here is the end header from an earlier call, as a pending data header
    // comes with payloadLeft_ above zero. Rebuilding it would restart a half-sent header.
    if (headerLeft_ == 0) {
        header_ = TransferRecordHeader{TransferRecordHeader::Kind::end, written_}.encode();
        headerLeft_ = header_.size();
    }
    const auto flushed = flushHeader();
    if (!flushed) return flushed.error();
    if (!*flushed) return false;
    // Done only after the whole end record is out; later calls to write or finish report the
    // reader as gone.
    fd_.reset();
    return true;
}

TransferPipeReader::TransferPipeReader(FileDescriptor readEnd,
                                       std::optional<std::uint64_t> statedSize)
    : fd_(std::move(readEnd)), records_(statedSize) {
    if (fd_) {
        const int flags = ::fcntl(fd_.get(), F_GETFL);
        if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    }
}

TransferPipeReader::Step TransferPipeReader::fail(Error why) {
    // The first fault stays, whatever fails later.
    if (!fault_) fault_ = std::move(why);
    // The writer learns at its next write that nobody reads any more.
    fd_.reset();
    return {Status::failed};
}

// Gets the reader to an open payload. No value means payload bytes are due; otherwise the caller
// returns the given step as it is.
std::optional<TransferPipeReader::Step> TransferPipeReader::advance() {
    // These two checks come first because fd_ is already closed in both states.
    if (fault_) return Step{Status::failed};
    if (records_.ended()) return Step{Status::ended};
    while (records_.wantsHeader()) {
        // A header may arrive in pieces; headerHave_ keeps the count across calls that end in
        // wouldBlock.
        const ssize_t n =
            ::read(fd_.get(), header_.data() + headerHave_, header_.size() - headerHave_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return Step{Status::wouldBlock};
        if (n < 0) return fail(transferFault(std::string("read: ") + std::strerror(errno)));
        if (n == 0) return fail(transferFault("the pipe closed before the transfer's end"));
        headerHave_ += static_cast<std::size_t>(n);
        if (headerHave_ < header_.size()) continue;
        headerHave_ = 0;
        if (!records_.acceptHeader(header_)) return fail(*records_.fault());
        if (records_.ended()) {
            fd_.reset();
            return Step{Status::ended};
        }
    }
    return std::nullopt;
}

// Gives bytes from one record at most. The buffer must not be empty: a read of zero bytes returns
// 0, which counts as a closed pipe.
TransferPipeReader::Step TransferPipeReader::read(std::span<char> out) {
    if (auto step = advance()) return *step;
    // Capped at the record's rest, or the next header would be handed out as payload: with 10
    // bytes left and room for 64, it asks for 10.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), records_.payloadLeft()));
    for (;;) {
        const ssize_t n = ::read(fd_.get(), out.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return {Status::wouldBlock};
        if (n < 0) return fail(transferFault(std::string("read: ") + std::strerror(errno)));
        if (n == 0) return fail(transferFault("the pipe closed inside a record"));
        records_.payloadTaken(static_cast<std::uint64_t>(n));
        return {Status::progressed, static_cast<std::size_t>(n)};
    }
}

TransferPipeReader::Step TransferPipeReader::spliceTo(int file, std::size_t most) {
    if (auto step = advance()) return *step;
    // Splicing into a file holds the pipe's lock while the file takes the
    // pages, and a file is throttled while the kernel writes back: the web
    // process's writes would wait on that lock, holding the page's thread. A
    // small pipe of our own in between keeps the transfer's pipe free.
    if (!relayWrite_) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return fail(transferFault(std::string("pipe: ") + std::strerror(errno)));
        // Made on first use and then kept. It is empty between successful calls, because the loop
        // below drains it.
        relayRead_ = FileDescriptor(ends[0]);
        relayWrite_ = FileDescriptor(ends[1]);
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(most, records_.payloadLeft()));
    ssize_t moved;
    for (;;) {
        // May move less than asked. As the relay starts empty, EAGAIN means that the transfer's
        // pipe has nothing yet.
        moved = ::splice(fd_.get(), nullptr, relayWrite_.get(), nullptr, want,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && errno == EAGAIN) return {Status::wouldBlock};
        if (moved < 0) return fail(transferFault(std::string("splice: ") + std::strerror(errno)));
        if (moved == 0) return fail(transferFault("the pipe closed inside a record"));
        break;
    }
    for (auto left = static_cast<std::size_t>(moved); left > 0;) {
        // With no offset given, the bytes land at the file's current position and move it on. This
        // call may wait for the file.
        const ssize_t n = ::splice(relayRead_.get(), nullptr, file, nullptr, left, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so EIO stands in for it.
        if (n <= 0) {
            // Our own pipe holds the bytes: the file is what refused.
            return fail({ErrorCode::fileSystem,
                         std::string("splice: ") + std::strerror(n < 0 ? errno : EIO)});
        }
        left -= static_cast<std::size_t>(n);
    }
    // Counted only once the file has taken all of it.
    records_.payloadTaken(static_cast<std::uint64_t>(moved));
    return {Status::progressed, static_cast<std::size_t>(moved)};
}

}  // namespace quillora

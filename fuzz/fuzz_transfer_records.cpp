// The panel's reading of a transfer pipe's records, fed what a hostile web
// process could write: the first 9 bytes choose the stated size (or none),
// the rest is the pipe's content, read as the panel reads it.
#include <algorithm>
#include <cstring>
#include <optional>

#include "FuzzCommon.h"
#include "quillora/platform/TransferPipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillora;
    if (size < 9) return 0;
    std::optional<std::uint64_t> stated;
    if (data[0] & 1) {
        std::uint64_t value;
        std::memcpy(&value, data + 1, sizeof value);
        stated = value % (std::uint64_t{1} << 24);
    }
    data += 9;
    size -= 9;

    TransferRecords records(stated);
    std::uint64_t payload = 0;
    while (size > 0 && !records.ended() && !records.fault()) {
        if (records.wantsHeader()) {
            if (size < TransferRecordHeader::kSize) break;
            const bool accepted =
                records
                    .acceptHeader(std::span<const std::uint8_t, TransferRecordHeader::kSize>(
                        data, TransferRecordHeader::kSize))
                    .has_value();
            FUZZ_CHECK(accepted != records.fault().has_value());
            FUZZ_CHECK(records.payloadLeft() <= kTransferRecordMost);
            data += TransferRecordHeader::kSize;
            size -= TransferRecordHeader::kSize;
            continue;
        }
        const std::uint64_t take = std::min<std::uint64_t>(records.payloadLeft(), size);
        records.payloadTaken(take);
        payload += take;
        data += take;
        size -= static_cast<std::size_t>(take);
    }
    // What the panel believes is exactly what came, never past what was said.
    FUZZ_CHECK(records.received() == payload);
    if (stated) FUZZ_CHECK(records.received() + records.payloadLeft() <= *stated);
    if (records.ended()) {
        FUZZ_CHECK(!records.fault());
        if (stated) FUZZ_CHECK(records.received() == *stated);
    }
    return 0;
}

#pragma once

// Where a build of the extension may misbehave on purpose, so that the panel's
// checks can be tried against a web process that lies. The shipped extension
// is built with NoTransferFaults.cpp, whose hooks change nothing; the tests
// build theirs with tests/e2e/web-extension/TransferFaults.cpp.

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quillora/platform/Handle.h"

namespace quillora::webext {

// A progress message the extension sends although nothing happened.
struct ForgedProgress {
    guint64 transferId;
    guint64 decoded;
    guint64 total;
};

// After a transfer's progress went out.
std::optional<ForgedProgress> progressAfterProgress(guint64 transferId);
// After each slice of `characters` from `offset` was decoded.
void afterSliceDecoded(std::size_t offset, std::size_t characters);
// Before a decoded text goes out: its stated size and memory may be replaced.
void beforeDecodedSent(std::uint64_t& size, FileDescriptor& memory);
// After a transfer's end went out.
std::optional<ForgedProgress> progressAfterEnd(guint64 transferId, guint64 size);

}  // namespace quillora::webext

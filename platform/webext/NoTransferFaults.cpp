#include "TransferFaults.h"

// The shipped extension: it never lies.
namespace quillora::webext {

std::optional<ForgedProgress> progressAfterProgress(guint64) { return std::nullopt; }
void afterSliceDecoded(std::size_t, std::size_t) {}
void beforeDecodedSent(std::uint64_t&, FileDescriptor&) {}
std::optional<ForgedProgress> progressAfterEnd(guint64, guint64) { return std::nullopt; }

}  // namespace quillora::webext

#pragma once

// What the panel and its web process extension agree on for messages whose
// Base64 text is too large for the script message bridge: the page's relay
// hands such a text to a native function of its isolated world, which decodes
// it in the web process into sealed memory (see SealedMemory.h) and sends the
// descriptor to the view.

#include <cstddef>
#include <cstdint>

#include "quillora/platform/Sizes.h"

namespace quillora {

// Texts from this many characters on take the extension's path.
inline constexpr std::size_t kLargeTransferThreshold = kMebibyte;

// The native function in the relay's world: (envelopeJson, text) -> undefined.
inline constexpr const char* kLargeTransferFunction = "quilloraTransfer";

// Each transfer has an id, counting up from 1 in its web process: its first
// message is a progress of 0 bytes, and the view believes nothing of a
// transfer it did not see start.

// (s envelopeJson, t transferId, u LargeTransferStatus, t decodedSize), with
// the memory's descriptor attached when the status is `decoded`.
inline constexpr const char* kLargeTransferMessage = "quillora-large-transfer";
// (s envelopeJson, t transferId, t decodedSoFar, t decodedTotal) while the
// text is decoded.
inline constexpr const char* kLargeTransferProgressMessage = "quillora-large-transfer-progress";

enum class LargeTransferStatus : std::uint32_t {
    decoded = 0,      // the bytes are in the attached memory
    invalidText = 1,  // the text is not valid Base64
    failed = 2,       // the web process could not hold the bytes
};

}  // namespace quillora

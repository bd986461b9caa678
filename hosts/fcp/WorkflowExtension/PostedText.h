#pragma once

#include <cstddef>
#include <memory>

#include "quillora/platform/WebView.h"

namespace quillora {

// A message's large Base64 text when it did not come as a plain value: still in
// the page, to be read in slices, or already checked and decoded by the page's
// own process. Or the pipe through which the page hands its media over as
// bytes (one without a pipe: "data" that is no media, or beside a text). At
// most one is set.
struct PostedText {
    std::shared_ptr<PageString> inPage;
    std::shared_ptr<DecodedText> decoded;
    std::shared_ptr<IncomingTransfer> streamed;
};

// What a decoded text counts in the pending-text budget: the length of the
// strict Base64 text it came from (four characters for every three bytes or
// fewer), so that the budget answers a page as it does for text the panel
// decodes itself. Nothing of an invalid or unavailable text is held.
inline std::size_t budgetedTextLength(const DecodedText& text) {
    if (!text.outcome) return 0;
    return static_cast<std::size_t>((text.size + 2) / 3 * 4);
}

}  // namespace quillora

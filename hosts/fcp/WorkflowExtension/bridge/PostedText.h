#pragma once

#include <memory>

#include "quillora/platform/WebView.h"

namespace quillora {

// A message's large Base64 text when it did not come as a plain value: still in
// the page, to be read in slices, or already checked and decoded by the page's
// own process. At most one is set.
struct PostedText {
    std::shared_ptr<PageString> inPage;
    std::shared_ptr<DecodedText> decoded;
};

}  // namespace quillora

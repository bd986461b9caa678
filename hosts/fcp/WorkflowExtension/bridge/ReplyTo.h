#pragma once

#include <string>

#include "quillora/platform/WebView.h"

namespace quillora {

// Where an answer goes: the page's id for it, and the document that asked.
struct ReplyTo {
    std::string ackId;
    DocumentToken document = 0;
};

}  // namespace quillora

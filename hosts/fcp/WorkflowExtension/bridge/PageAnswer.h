#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillora {

// The three answers the page knows, each a call of the page's own function
// with the message's id first.
struct ImportAnswer {  // window.__quilloraImportAck(id, ok)
    bool ok;
};
struct UploadAnswer {  // window.__quilloraUploadAck(id, ok, status)
    bool ok;
    std::int64_t status;
};
struct AuthAnswer {  // window.__quilloraAuthAck(id, ok, text)
    bool ok;
    std::string_view text;  // read only while the script is made
};
using PageAnswer = std::variant<ImportAnswer, UploadAnswer, AuthAnswer>;

// The script that gives `answer` to the page, exactly as evaluated: the id
// filtered so that it stays inside its string, the call skipped when the page
// defines no such function. None when the answer cannot be written as script
// (a text that is not UTF-8). Pure; safe on any thread.
std::optional<std::string> pageAnswerScript(std::string_view ackId, const PageAnswer& answer);

}  // namespace quillora

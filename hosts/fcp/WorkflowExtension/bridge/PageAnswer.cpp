/*
 * Turns an answer into the JavaScript call that delivers it. The variant's type picks the page
 * function; import and upload answers are joined as plain text, while an auth answer goes through
 * the JSON writer because its text is arbitrary. In every case the id is filtered before it enters
 * the script.
 */
#include "WorkflowExtension/bridge/PageAnswer.h"

#include <nlohmann/json.hpp>

#include "WorkflowExtension/bridge/AckId.h"

namespace quillora {
namespace {

// Merges several lambdas into one visitor, so std::visit picks the one that fits the answer's
// type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// "window.f && window.f('<id>', <arguments>)"
std::string call(std::string_view function, std::string_view ackId, std::string_view arguments) {
    // With "__quilloraImportAck", "a-1" and "true" this gives window.__quilloraImportAck &&
    // window.__quilloraImportAck('a-1', true). The arguments are inserted unescaped, so callers
    // may pass only literals they made themselves.
    std::string script = "window.";
    script += function;
    script += " && window.";
    script += function;
    script += "('";
    script += filterAckId(ackId);
    script += "', ";
    script += arguments;
    script += ")";
    return script;
}

std::string_view literal(bool value) { return value ? "true" : "false"; }

}  // namespace

std::optional<std::string> pageAnswerScript(std::string_view ackId, const PageAnswer& answer) {
    return std::visit(
        Overloaded{
            [&](const ImportAnswer& a) -> std::optional<std::string> {
                return call("__quilloraImportAck", ackId, literal(a.ok));
            },
            [&](const UploadAnswer& a) -> std::optional<std::string> {
                return call("__quilloraUploadAck", ackId,
                            std::string(literal(a.ok)) + ", " + std::to_string(a.status));
            },
            [&](const AuthAnswer& a) -> std::optional<std::string> {
                // The text is any JSON the session made: written as a JSON array
                // of the three arguments, so it needs no escaping of our own.
                std::string arguments;
                // dump() throws when the text is not valid UTF-8.
                try {
                    // An id a-1, true and the text {} become ["a-1",true,"{}"], which apply
                    // spreads into three arguments; the page receives the text as a string.
                    arguments = nlohmann::json::array({filterAckId(ackId), a.ok, a.text}).dump();
                } catch (const nlohmann::json::exception&) {
                    return std::nullopt;
                }
                return "window.__quilloraAuthAck && window.__quilloraAuthAck.apply(null, " +
                       arguments + ")";
            },
        },
        answer);
}

}  // namespace quillora

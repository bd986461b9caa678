/*
 * Turns the session record into JSON text and back, reporting failure as an empty optional instead
 * of an exception.
 */
#include "WorkflowExtension/session/SessionRecord.h"

#include <nlohmann/json.hpp>

namespace quillora {

std::optional<SessionRecord> SessionRecord::parse(std::string_view text) {
    // With exceptions off, broken text gives a discarded value, which is no object and so fails
    // the next check.
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    // Covers unknown members too, so an extra "x": 1 refuses the whole text. The get<std::string>
    // calls below rely on this and cannot meet another type.
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) return std::nullopt;
    }
    auto refreshToken = json.find("refreshToken");
    auto tokenEndpoint = json.find("tokenEndpoint");
    if (refreshToken == json.end() || tokenEndpoint == json.end()) return std::nullopt;
    auto clientId = json.find("clientId");
    return SessionRecord{refreshToken->get<std::string>(), tokenEndpoint->get<std::string>(),
                         clientId == json.end() ? std::string() : clientId->get<std::string>()};
}

std::optional<std::string> SessionRecord::serialize() const {
    const nlohmann::json json = {
        {"refreshToken", refreshToken}, {"tokenEndpoint", tokenEndpoint}, {"clientId", clientId}};
    try {
        return json.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // invalid UTF-8: the record cannot be written as JSON text
    }
}

}  // namespace quillora

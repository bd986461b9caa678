/*
 * Converts between the stored session's JSON text and its record. Both directions go through
 * SecretJson, so the intermediate strings and nodes that hold the token are zeroed when freed;
 * failure in either direction is an empty optional, not an exception.
 */
#include "WorkflowExtension/session/SessionRecord.h"

#include "WorkflowExtension/session/SecretJson.h"

namespace quillora {

std::optional<SessionRecord> SessionRecord::parse(std::string_view text) {
    const auto json = SecretJson::parse(text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, malformed text yields a discarded value, which is no object either, so
    // it leaves here as well.
    if (!json.is_object()) return std::nullopt;
    // Unknown members count too: {"refreshToken":"a","tokenEndpoint":"b","v":1} is refused for the
    // number. This also makes the unchecked get_ref calls below valid.
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) return std::nullopt;
    }
    auto refreshToken = json.find("refreshToken");
    auto tokenEndpoint = json.find("tokenEndpoint");
    if (refreshToken == json.end() || tokenEndpoint == json.end()) return std::nullopt;
    auto clientId = json.find("clientId");
    const auto textOf = [](const SecretJson& value) {
        return viewOf(value.get_ref<const WipingString&>());
    };
    return SessionRecord{SecretText(textOf(*refreshToken)), std::string(textOf(*tokenEndpoint)),
                         clientId == json.end() ? std::string() : std::string(textOf(*clientId))};
}

std::optional<SecretText> SessionRecord::serialize() const {
    try {
        const SecretJson json = {{"refreshToken", WipingString(refreshToken.view())},
                                 {"tokenEndpoint", WipingString(tokenEndpoint)},
                                 {"clientId", WipingString(clientId)}};
        return SecretText(viewOf(json.dump()));
    } catch (const SecretJson::exception&) {
        return std::nullopt;  // invalid UTF-8: the record cannot be written as JSON text
    }
}

}  // namespace quillora

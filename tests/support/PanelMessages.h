#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "support/Bytes.h"

// Messages a page posts and the acknowledgement scripts the panel evaluates,
// as the suites build and read them.
namespace quillora::test {

// An "upload-put" message carrying `bytes` as Base64 text.
inline nlohmann::json uploadMessage(const std::string& id, const std::string& url,
                                    const std::string& contentType, const std::string& bytes) {
    return {{"type", "upload-put"},
            {"ackId", id},
            {"url", url},
            {"contentType", contentType},
            {"base64", base64Encode(bytes)}};
}
inline nlohmann::json uploadMessage(const std::string& id, const std::string& url,
                                    const std::string& bytes) {
    return uploadMessage(id, url, "video/mp4", bytes);
}

// The stored session record, as the panel writes it to the keyring.
inline std::string sessionRecord(const std::string& refreshToken, const std::string& endpoint,
                                 const std::string& clientId = "panel") {
    return nlohmann::json{
        {"refreshToken", refreshToken}, {"tokenEndpoint", endpoint}, {"clientId", clientId}}
        .dump();
}

// The script of an auth acknowledgement, as the panel builds it.
inline std::string authAck(std::string_view id, bool ok, std::string_view json) {
    return *WorkflowExtensionViewController::authAckScript(id, ok, json);
}

// The three arguments of an auth acknowledgement, or none when the script is not one.
inline std::optional<nlohmann::json> authAckArguments(const std::string& script) {
    const std::string prefix = "window.__quilloraAuthAck && window.__quilloraAuthAck.apply(null, ";
    if (!script.starts_with(prefix) || !script.ends_with(")")) return std::nullopt;
    auto arguments = nlohmann::json::parse(
        script.substr(prefix.size(), script.size() - prefix.size() - 1), nullptr, false);
    if (!arguments.is_array() || arguments.size() != 3) return std::nullopt;
    return arguments;
}

// The id, ok and status of an upload acknowledgement, or none when the script is not one.
struct UploadAck {
    std::string id;
    bool ok;
    long status;
};
inline std::optional<UploadAck> uploadAckOf(const std::string& script) {
    const std::string prefix = "window.__quilloraUploadAck && window.__quilloraUploadAck('";
    if (!script.starts_with(prefix) || !script.ends_with(")")) return std::nullopt;
    const auto quote = script.find('\'', prefix.size());
    if (quote == std::string::npos) return std::nullopt;
    UploadAck ack{script.substr(prefix.size(), quote - prefix.size()), false, 0};
    const std::string rest = script.substr(quote + 1);  // ", true, 201)"
    if (rest.starts_with(", true, ")) {
        ack.ok = true;
    } else if (!rest.starts_with(", false, ")) {
        return std::nullopt;
    }
    ack.status = std::stol(rest.substr(rest.find(',', 2) + 1));
    return ack;
}

}  // namespace quillora::test

/*
 * Searches text for secrets and blanks them out, trying each secret in several spellings because
 * JSON may write a slash as \/.
 */
#include "support/Secrets.h"

#include <nlohmann/json.hpp>

namespace quillora::test {
namespace {

std::string withEscapedSolidus(const std::string& text) {
    std::string escaped;
    for (char c : text) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    return escaped;
}

}  // namespace

bool mentions(const std::string& text, const std::string& secret) {
    // An empty string is found in every text, so without this check the answer would be true for
    // an unset secret.
    if (secret.empty()) return false;
    return text.find(secret) != std::string::npos ||
           text.find(withEscapedSolidus(secret)) != std::string::npos;
}

std::string redacted(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (const auto& form :
             {secret, withEscapedSolidus(secret), nlohmann::json(secret).dump()}) {
            for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at))
                text.replace(at, form.size(), "<secret>");
        }
    }
    return text;
}

}  // namespace quillora::test

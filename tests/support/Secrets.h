#pragma once

#include <string>
#include <vector>

// Refresh and access tokens are secrets in tests too: no check prints one.
namespace quillora::test {

// Whether `text` holds `secret` as is or with JSON's escaped solidus.
bool mentions(const std::string& text, const std::string& secret);
// `text` with each secret replaced: as is, with JSON's escaped solidus, and as
// a JSON string; fit for a failure message.
std::string redacted(std::string text, const std::vector<std::string>& secrets);

}  // namespace quillora::test

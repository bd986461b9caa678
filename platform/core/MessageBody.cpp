/*
 * Wraps a JSON value, and two maps of texts kept outside it, as a message body whose members are
 * looked up by name. A lookup tries the large strings, then the decoded texts, then the JSON, so
 * an entry in a map hides a JSON member of the same name.
 */
#include <utility>

#include "quillora/platform/WebView.h"

namespace quillora {
namespace {

// A body that was converted before it was posted: members are read from JSON,
// with the same rules as a body still in the page.
class JSONMessageBody final : public MessageBody {
  public:
    JSONMessageBody(nlohmann::json value,
                    std::map<std::string, std::shared_ptr<PageString>> largeStrings,
                    std::map<std::string, std::shared_ptr<DecodedText>> decodedTexts)
        : value_(std::move(value)),
          largeStrings_(std::move(largeStrings)),
          decodedTexts_(std::move(decodedTexts)) {}

    bool isObject() override { return value_.is_object(); }

    std::optional<PageMember> member(std::string_view key) override {
        // This test comes before the maps: when the value is not an object, even a name they hold
        // gives none.
        if (!value_.is_object()) return std::nullopt;
        const std::string name(key);
        if (auto large = largeStrings_.find(name); large != largeStrings_.end())
            return PageMember{std::nullopt, large->second};
        if (auto decoded = decodedTexts_.find(name); decoded != decodedTexts_.end())
            return PageMember{std::nullopt, nullptr, decoded->second};
        auto found = value_.find(name);
        if (found == value_.end()) return std::nullopt;
        // An array or object counts as present but carries no value, which keeps it distinct from
        // an absent member. A JSON null is not structured and is returned as a value below.
        if (found->is_structured()) return PageMember{};
        return PageMember{*found, nullptr};
    }

  private:
    nlohmann::json value_;
    std::map<std::string, std::shared_ptr<PageString>> largeStrings_;
    std::map<std::string, std::shared_ptr<DecodedText>> decodedTexts_;
};

}  // namespace

std::shared_ptr<MessageBody> MessageBody::fromJSON(
    nlohmann::json value, std::map<std::string, std::shared_ptr<PageString>> largeStrings,
    std::map<std::string, std::shared_ptr<DecodedText>> decodedTexts) {
    return std::make_shared<JSONMessageBody>(std::move(value), std::move(largeStrings),
                                             std::move(decodedTexts));
}

}  // namespace quillora

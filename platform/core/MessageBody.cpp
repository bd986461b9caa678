/*
 * Answers member lookups on a message body held as JSON, where some members live outside the JSON
 * in three maps under their own names, and hands it out through the MessageBody interface.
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
                    std::map<std::string, std::shared_ptr<DecodedText>> decodedTexts,
                    std::map<std::string, std::shared_ptr<IncomingTransfer>> transfers)
        : value_(std::move(value)),
          largeStrings_(std::move(largeStrings)),
          decodedTexts_(std::move(decodedTexts)),
          transfers_(std::move(transfers)) {}

    bool isObject() override { return value_.is_object(); }

    std::optional<PageMember> member(std::string_view key) override {
        // A body that is not an object has no members, so entries in the side maps are not reached
        // either.
        if (!value_.is_object()) return std::nullopt;
        const std::string name(key);
        // The maps are asked before the JSON, in this order: a name found in one hides a JSON
        // member of the same name. The body keeps its own share of the object, so a repeated
        // lookup gives the same one.
        if (auto large = largeStrings_.find(name); large != largeStrings_.end())
            return PageMember{std::nullopt, large->second};
        if (auto decoded = decodedTexts_.find(name); decoded != decodedTexts_.end())
            return PageMember{std::nullopt, nullptr, decoded->second};
        if (auto transfer = transfers_.find(name); transfer != transfers_.end())
            return PageMember{std::nullopt, nullptr, nullptr, transfer->second};
        auto found = value_.find(name);
        if (found == value_.end()) return std::nullopt;
        // An array or object is reported as present but without a value. For {"a": [1]},
        // member("a") gives an empty PageMember, while member("b") gives nullopt.
        if (found->is_structured()) return PageMember{};
        return PageMember{*found, nullptr};
    }

  private:
    nlohmann::json value_;
    std::map<std::string, std::shared_ptr<PageString>> largeStrings_;
    std::map<std::string, std::shared_ptr<DecodedText>> decodedTexts_;
    std::map<std::string, std::shared_ptr<IncomingTransfer>> transfers_;
};

}  // namespace

std::shared_ptr<MessageBody> MessageBody::fromJSON(
    nlohmann::json value, std::map<std::string, std::shared_ptr<PageString>> largeStrings,
    std::map<std::string, std::shared_ptr<DecodedText>> decodedTexts,
    std::map<std::string, std::shared_ptr<IncomingTransfer>> transfers) {
    return std::make_shared<JSONMessageBody>(std::move(value), std::move(largeStrings),
                                             std::move(decodedTexts), std::move(transfers));
}

}  // namespace quillora

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The one item that holds the user's session. Implementations identify it by
// service "com.quillora.editor-plugins" and account "refresh-token" and never
// log, show or copy its value anywhere else.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Removes the item; a missing item or a failure is not reported.
    virtual void deleteItem() = 0;
    // Adds the item with exactly these bytes; true when it was stored.
    virtual bool addItem(std::string_view bytes) = 0;
    // The stored bytes, or none when there is no readable item.
    virtual std::optional<std::string> copyItem() = 0;
};

inline constexpr std::string_view kSessionService = "com.quillora.editor-plugins";
inline constexpr std::string_view kSessionAccount = "refresh-token";

}  // namespace quillora

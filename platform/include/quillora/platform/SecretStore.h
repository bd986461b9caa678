#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillora/platform/SecretText.h"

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
    virtual std::optional<SecretText> copyItem() = 0;
    // Readies the place addItem writes to: a locked keyring is unlocked, a
    // missing one created, each of which may ask the user first. True when an
    // add can follow; a store that needs nothing of the kind answers true.
    virtual bool prepareToAdd() { return true; }
    // False when the last call found no store to talk to at all (no keyring
    // service runs): nothing can be kept across runs then.
    virtual bool lastCallReachedStore() const { return true; }
};

inline constexpr std::string_view kSessionService = "com.quillora.editor-plugins";
inline constexpr std::string_view kSessionAccount = "refresh-token";

}  // namespace quillora

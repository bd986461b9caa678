#pragma once

#include <string>
#include <string_view>

#include "quillora/platform/Error.h"
#include "quillora/platform/SecretText.h"

namespace quillora {

// The one item that holds the user's session. Implementations identify it by
// service "com.quillora.editor-plugins" and account "refresh-token" and never
// log, show or copy its value anywhere else. Every call fails with
// `unreachable` when no store answered at all (no keyring service runs):
// nothing can be kept across runs then.
class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // Removes the item; a missing item is no error.
    virtual Result<void> deleteItem() = 0;
    // Adds the item with exactly these bytes.
    virtual Result<void> addItem(std::string_view bytes) = 0;
    // The stored bytes; `notFound` when there is no readable item.
    virtual Result<SecretText> copyItem() = 0;
    // Readies the place addItem writes to: a locked keyring is unlocked, a
    // missing one created, each of which may ask the user first. Done when an
    // add can follow; a store that needs nothing of the kind is always done.
    virtual Result<void> prepareToAdd() { return {}; }
};

inline constexpr std::string_view kSessionService = "com.quillora.editor-plugins";
inline constexpr std::string_view kSessionAccount = "refresh-token";

}  // namespace quillora

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/platform/SecretStore.h"

namespace quillora {

// The three operations that are the only way to the stored session.
class CredentialStore {
  public:
    explicit CredentialStore(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

    // Replaces the item with `value`; true when it now holds exactly that text.
    bool keychainSet(std::string_view value);
    // The stored text, or none when there is no usable item (also: not UTF-8).
    std::optional<SecretText> keychainGet();
    void keychainDelete();
    // Whether the last of these calls reached the store (see SecretStore).
    bool storeReachable() const { return store_->lastCallReachedStore(); }

  private:
    std::shared_ptr<SecretStore> store_;
};

}  // namespace quillora

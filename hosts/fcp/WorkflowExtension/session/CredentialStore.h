#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quillora/platform/SecretStore.h"

namespace quillora {

// The three operations that are the only way to the stored session.
class CredentialStore {
  public:
    explicit CredentialStore(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

    // Replaces the item with `value`: done when it now holds exactly that text.
    Result<void> keychainSet(std::string_view value);
    // The stored text; `notFound` when there is none, `invalidInput` when it
    // is not UTF-8 (no usable item either way).
    Result<SecretText> keychainGet();
    Result<void> keychainDelete();

  private:
    std::shared_ptr<SecretStore> store_;
};

}  // namespace quillora

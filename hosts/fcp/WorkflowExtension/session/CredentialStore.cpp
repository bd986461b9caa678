#include "WorkflowExtension/session/CredentialStore.h"

#include "quillora/platform/UTF8.h"

namespace quillora {

Result<void> CredentialStore::keychainSet(std::string_view value) {
    // The old item goes only once the new one has somewhere to go: a keyring
    // that stays locked, or that the user declines to create, keeps the
    // session it had.
    if (auto ready = store_->prepareToAdd(); !ready) return ready;
    // Never changed in place: the add replaces what a failed delete left.
    (void)store_->deleteItem();
    return store_->addItem(value);
}

Result<SecretText> CredentialStore::keychainGet() {
    auto bytes = store_->copyItem();
    if (bytes && !isValidUTF8(bytes->view())) {
        return Error{ErrorCode::invalidInput, "The stored session is not UTF-8 text"};
    }
    return bytes;
}

Result<void> CredentialStore::keychainDelete() { return store_->deleteItem(); }

}  // namespace quillora

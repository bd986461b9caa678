#include "WorkflowExtension/session/CredentialStore.h"

#include "quillora/platform/UTF8.h"

namespace quillora {

bool CredentialStore::keychainSet(std::string_view value) {
    // The old item goes only once the new one has somewhere to go: a keyring
    // that stays locked, or that the user declines to create, keeps the
    // session it had.
    if (!store_->prepareToAdd()) return false;
    // Never changed in place: a missing item is no error for the delete.
    store_->deleteItem();
    return store_->addItem(value);
}

std::optional<SecretText> CredentialStore::keychainGet() {
    auto bytes = store_->copyItem();
    if (!bytes || !isValidUTF8(bytes->view())) return std::nullopt;
    return bytes;
}

void CredentialStore::keychainDelete() { store_->deleteItem(); }

}  // namespace quillora

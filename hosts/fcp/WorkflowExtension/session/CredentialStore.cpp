#include "WorkflowExtension/session/CredentialStore.h"

#include "quillora/platform/UTF8.h"

namespace quillora {

bool CredentialStore::keychainSet(std::string_view value) {
    // Never changed in place: a missing item is no error for the delete.
    store_->deleteItem();
    return store_->addItem(value);
}

std::optional<std::string> CredentialStore::keychainGet() {
    auto bytes = store_->copyItem();
    if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
    return bytes;
}

void CredentialStore::keychainDelete() { store_->deleteItem(); }

}  // namespace quillora

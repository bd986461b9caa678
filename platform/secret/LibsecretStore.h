#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/platform/SecretStore.h"

namespace quillora {

// The session item in the desktop's Secret Service (gnome-keyring, KWallet and
// the like), through libsecret.
//
// libsecret's calls can block for good, e.g. on a locked collection whose
// unlock prompt nobody answers, or on a service that stopped replying. So every
// call runs on a worker thread of this store and the caller waits at most
// Options::timeout; a call that has not finished by then is cancelled and
// counts as a failure. The caller's thread never runs a main loop of its own,
// so the GTK main loop is not re-entered.
//
// The store never unlocks a collection and never creates one: either would
// need a prompt. A locked or missing collection is a failure.
class LibsecretStore final : public SecretStore {
public:
    struct Options {
        std::chrono::milliseconds timeout{5000};
        // Alias of the collection that addItem writes to ("default",
        // "session"). Tests only; none means the default collection.
        std::optional<std::string> collection;
    };

    LibsecretStore();
    explicit LibsecretStore(Options options);
    // Returns within Options::timeout even when a call is still stuck: the
    // worker is then left to finish on its own.
    ~LibsecretStore() override;
    LibsecretStore(const LibsecretStore&) = delete;
    LibsecretStore& operator=(const LibsecretStore&) = delete;

    void deleteItem() override;
    bool addItem(std::string_view bytes) override;
    std::optional<std::string> copyItem() override;

    class Worker;

private:
    Options options_;
    std::shared_ptr<Worker> worker_;
};

}  // namespace quillora

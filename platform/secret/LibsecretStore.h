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
// libsecret's calls can block for good, e.g. on a service that stopped
// replying. So every call runs on a worker thread of this store and the caller
// waits at most Options::timeout; a call that has not finished by then is
// cancelled and counts as a failure. The caller's thread never runs a main loop
// of its own, so the GTK main loop is not re-entered.
//
// Like other programs on the desktop, the store lets the Secret Service ask the
// user when the keyring stands in the way: prepareToAdd unlocks the collection
// that items are added to, or creates it when there is none; a read or a
// delete that finds only locked items unlocks them first. While the service
// shows its prompt (its own process, its own window) the caller waits for the
// user's answer up to Options::promptTimeout; a prompt dismissed, still open
// at that bound, or whose service leaves the bus, is a failure. A prompt still
// open at the bound stays up: the keyring takes the user's answer when it
// comes, and the store goes on meanwhile.
class LibsecretStore final : public SecretStore {
  public:
    struct Options {
        std::chrono::milliseconds timeout{5000};
        // How long a call waits once the service prompts: the user is reading
        // a dialog, perhaps looking up a password.
        std::chrono::milliseconds promptTimeout{std::chrono::minutes(5)};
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

    // A call that got no Secret Service to answer (none on the bus, no bus,
    // or one that did not answer within the bound) fails as `unreachable`.
    Result<void> deleteItem() override;
    Result<void> addItem(std::string_view bytes) override;
    Result<SecretText> copyItem() override;
    Result<void> prepareToAdd() override;

    class Worker;
    struct Job;

  private:
    std::string collectionAlias() const;
    // Runs one call on the worker.
    Result<void> run(const std::shared_ptr<Job>& job);

    Options options_;
    std::shared_ptr<Worker> worker_;
};

}  // namespace quillora

// The store when the Secret Service cannot serve it: a locked collection, no
// service on the bus, a service that never answers. Each call must come back
// with the failure, within its bound. Each suite needs its own bus, set up by
// the CTest command (tests/support/with-keyring).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "KeyringTestSupport.h"
#include "LibsecretStore.h"

namespace quillora {
namespace {

using std::chrono::milliseconds;
using test::kSecretServiceName;

template <typename F>
milliseconds timed(F&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

void expectEveryOperationFails(LibsecretStore& store, ErrorCode code) {
    const auto read = store.copyItem();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, code);
    const auto added = store.addItem("token");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code, code);
    const auto deleted = store.deleteItem();
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().code, code);
    EXPECT_FALSE(store.copyItem().has_value());
}

// Written while unlocked, then locked: the item is there, and unlocking it
// takes a password prompt that no prompter can show here (no display, no
// prompter on the bus): the keyring fails the prompt at once.
class LockedCollection : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(keyring.connected()) << "run under tests/support/with-keyring";
        auto collection = keyring.collection(SECRET_COLLECTION_DEFAULT);
        ASSERT_TRUE(collection);
        if (!secret_collection_get_locked(collection.get())) {
            LibsecretStore writer;
            ASSERT_TRUE(writer.addItem("written-before-the-lock"));
            GList objects = {collection.get(), nullptr, nullptr};
            ASSERT_EQ(
                secret_service_lock_sync(keyring.service(), &objects, nullptr, nullptr, nullptr),
                1);
        }
        g_autolist(SecretItem) items = keyring.sessionItems();
        ASSERT_EQ(g_list_length(items), 1u);
        ASSERT_TRUE(secret_item_get_locked(SECRET_ITEM(items->data)));
    }

    test::Keyring keyring;
};

TEST_F(LockedCollection, locked_item_is_not_read_and_nothing_is_written) {
    LibsecretStore store;
    // Refused, but reached: this is no missing keyring.
    expectEveryOperationFails(store, ErrorCode::failed);
    const auto prepared = store.prepareToAdd();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().code, ErrorCode::refused);
    EXPECT_EQ(keyring.sessionItemCount(), 1u);
}

TEST(NoSecretService, every_operation_fails) {
    ASSERT_TRUE(test::sessionBusConnected());
    ASSERT_FALSE(test::nameHasOwner(kSecretServiceName))
        << "run under tests/support/with-keyring --no-keyring";
    LibsecretStore store;
    expectEveryOperationFails(store, ErrorCode::unreachable);
    const auto prepared = store.prepareToAdd();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().code, ErrorCode::unreachable);
}

class SilentSecretService : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::sessionBusConnected());
        ASSERT_FALSE(test::nameHasOwner(kSecretServiceName))
            << "run under tests/support/with-keyring --no-keyring";
        silent = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{QUILLORA_SILENT_SECRET_SERVICE});
        ASSERT_TRUE(silent->started());
        ASSERT_TRUE(test::waitForName(kSecretServiceName, true));
    }

    std::unique_ptr<test::ChildProcess> silent;
};

TEST_F(SilentSecretService, every_call_fails_once_its_bound_has_passed) {
    constexpr milliseconds bound{400};
    LibsecretStore store(LibsecretStore::Options{.timeout = bound});

    Result<SecretText> read = SecretText("unset");
    Result<void> added;
    Result<void> deleted;
    const milliseconds copyTime = timed([&] { read = store.copyItem(); });
    const milliseconds addTime = timed([&] { added = store.addItem("token"); });
    const milliseconds deleteTime = timed([&] { deleted = store.deleteItem(); });
    ASSERT_FALSE(read);
    ASSERT_FALSE(added);
    ASSERT_FALSE(deleted);
    // Each waited its full bound: the service was there but silent (with no
    // service at all the calls fail at once).
    EXPECT_GE(copyTime, bound);
    EXPECT_GE(addTime, bound);
    EXPECT_GE(deleteTime, bound);
    // A service that never answers cannot keep anything either.
    EXPECT_EQ(read.error().code, ErrorCode::unreachable);
    EXPECT_EQ(added.error().code, ErrorCode::unreachable);
    EXPECT_EQ(deleted.error().code, ErrorCode::unreachable);
    // Leaving the scope destroys the store right after a stuck call.
}

TEST_F(SilentSecretService, calls_that_timed_out_do_not_hold_up_later_ones) {
    LibsecretStore store(LibsecretStore::Options{.timeout = milliseconds(2000)});
    EXPECT_FALSE(store.copyItem().has_value());
    EXPECT_FALSE(store.addItem("lost"));

    // The silent service keeps its calls pending but hands its name to a
    // working keyring. Had the timed-out calls not been cancelled, the worker
    // would still be waiting on them and these would fail too.
    silent->signal(SIGUSR1);
    ASSERT_TRUE(test::waitForName(kSecretServiceName, false));
    test::ChildProcess keyringDaemon(test::keyringCommand(), "pw");
    ASSERT_TRUE(test::waitForName(kSecretServiceName, true));
    EXPECT_TRUE(store.addItem("after-recovery"));
    EXPECT_TRUE(store.copyItem() == std::string("after-recovery"));
}

}  // namespace
}  // namespace quillora

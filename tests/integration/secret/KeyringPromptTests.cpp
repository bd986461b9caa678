// The store when the keyring stands in the way and asks the user: a real
// gnome-keyring on a private bus, its own prompter (gcr-prompter) on an X
// display, answered from the keyboard with xdotool as a user would. Each suite
// needs its own bus and display, set up by the CTest command
// (tests/support/with-keyring, then xvfb-run). Stored values are compared
// without printing them.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "KeyringTestSupport.h"
#include "LibsecretStore.h"
#include "WorkflowExtension/session/CredentialStore.h"
#include "support/Patience.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using test::PromptAnswer;

constexpr auto kAnswerLimit = ::quillora::test::kPatience;

std::string some(std::string_view bytes) { return std::string(bytes); }

// The value of the one session item, read through a connection of its own.
std::optional<std::string> onlyItemValue(const test::Keyring& keyring) {
    g_autolist(SecretItem) items = keyring.sessionItems();
    if (g_list_length(items) != 1) return std::nullopt;
    g_autoptr(SecretValue) value = secret_item_get_secret(SECRET_ITEM(items->data));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    return std::string(data, length);
}

// Starts the keyring's prompter and makes sure one is there for every test.
class PromptingKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_getenv("DISPLAY")) << "run under xvfb-run: the prompter needs a display";
        if (!test::nameHasOwner(test::kPrompterName)) {
            prompter_ = std::make_unique<test::ChildProcess>(test::prompterCommand());
            ASSERT_TRUE(prompter_->started()) << "cannot start gcr-prompter (package gcr)";
            ASSERT_TRUE(test::waitForName(test::kPrompterName, true));
        }
    }
    void TearDown() override {
        if (prompter_) {
            prompter_->stop();
            EXPECT_TRUE(test::waitForName(test::kPrompterName, false));
        }
    }

    // Runs `call` while a user answers the prompt; whether the prompt showed
    // and was answered.
    template <typename Call>
    auto withAnswer(PromptAnswer answer, Call call) {
        test::ChildProcess user(test::answerPromptCommand(answer));
        auto result = call();
        answered = user.waitForExit(kAnswerLimit) == std::optional<int>(0);
        return result;
    }

    bool answered = false;

  private:
    std::unique_ptr<test::ChildProcess> prompter_;
};

// The login keyring holds the session and is locked again before each test,
// as after a login that did not unlock it.
class LockedKeyringPrompt : public PromptingKeyring {
  protected:
    void SetUp() override {
        ASSERT_TRUE(keyring.connected()) << "run under tests/support/with-keyring";
        PromptingKeyring::SetUp();
        if (HasFatalFailure()) return;
        auto collection = keyring.collection(SECRET_COLLECTION_DEFAULT);
        ASSERT_TRUE(collection);
        if (keyring.sessionItemCount() == 0) {
            ASSERT_TRUE(LibsecretStore().addItem("session-before-the-lock"));
        }
        GList objects = {collection.get(), nullptr, nullptr};
        ASSERT_EQ(secret_service_lock_sync(keyring.service(), &objects, nullptr, nullptr, nullptr),
                  1);
        ASSERT_EQ(keyring.sessionItemCount(), 1u);
    }

    test::Keyring keyring;
};

TEST_F(LockedKeyringPrompt, a_read_unlocks_the_keyring_through_its_prompt) {
    LibsecretStore store;
    const auto read = withAnswer(PromptAnswer::unlock, [&] { return store.copyItem(); });
    EXPECT_TRUE(answered) << "no unlock prompt was shown";
    EXPECT_TRUE(read == some("session-before-the-lock"));
}

TEST_F(LockedKeyringPrompt, cancelled_prompts_read_nothing_and_write_nothing) {
    auto libsecret = std::make_shared<LibsecretStore>();
    CredentialStore credentials(libsecret);
    const auto read = withAnswer(PromptAnswer::cancel, [&] { return credentials.keychainGet(); });
    EXPECT_TRUE(answered);
    EXPECT_FALSE(read.has_value());
    const auto saved =
        withAnswer(PromptAnswer::cancel, [&] { return credentials.keychainSet("replacement"); });
    EXPECT_TRUE(answered);
    ASSERT_FALSE(saved);
    // The keyring answered, and said no.
    EXPECT_EQ(saved.error().code, ErrorCode::refused);

    // The old session is still there, whole: nothing was deleted before the
    // keyring could take its replacement.
    g_autolist(SecretItem) items = keyring.sessionItems();
    ASSERT_EQ(g_list_length(items), 1u);
    EXPECT_TRUE(secret_item_get_locked(SECRET_ITEM(items->data)));
    const auto kept = withAnswer(PromptAnswer::unlock, [&] { return credentials.keychainGet(); });
    EXPECT_TRUE(kept == some("session-before-the-lock"));
}

TEST_F(LockedKeyringPrompt, a_save_unlocks_the_keyring_and_replaces_the_session) {
    auto libsecret = std::make_shared<LibsecretStore>();
    CredentialStore credentials(libsecret);
    const auto saved =
        withAnswer(PromptAnswer::unlock, [&] { return credentials.keychainSet("replacement"); });
    EXPECT_TRUE(answered);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(onlyItemValue(keyring) == some("replacement"));
    // Unlocked now: the next read needs no prompt.
    EXPECT_TRUE(credentials.keychainGet() == some("replacement"));
    // Back to the state the other tests expect.
    ASSERT_TRUE(credentials.keychainSet("session-before-the-lock"));
}

TEST_F(LockedKeyringPrompt, a_sign_out_unlocks_the_keyring_to_delete_the_session) {
    auto libsecret = std::make_shared<LibsecretStore>();
    CredentialStore credentials(libsecret);
    EXPECT_TRUE(withAnswer(PromptAnswer::unlock, [&] { return credentials.keychainDelete(); }));
    EXPECT_TRUE(answered);
    // No locked copy is left to come back at the next unlock.
    EXPECT_EQ(keyring.sessionItemCount(), 0u);
}

TEST_F(LockedKeyringPrompt, an_unanswered_prompt_fails_the_call_at_its_bound_and_stays_up) {
    constexpr auto bound = 3s;
    LibsecretStore store(LibsecretStore::Options{.promptTimeout = bound});
    const auto start = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return store.prepareToAdd(); });
    // The prompt comes up, and nobody answers it.
    bool shown = false;
    for (int i = 0; i < 600 && !shown; ++i) {
        shown = test::promptShowing();
        if (!shown) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(shown) << "no prompt was shown";
    ASSERT_EQ(call.wait_for(kAnswerLimit), std::future_status::ready);
    EXPECT_FALSE(call.get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, bound);

    // The keyring is unharmed, and its prompt waits for the user, whose answer
    // still counts: afterwards the keyring is unlocked without another prompt.
    EXPECT_EQ(test::Keyring().sessionItemCount(), 1u) << "the keyring went away";
    EXPECT_TRUE(test::promptShowing());
    test::ChildProcess user(test::answerPromptCommand(PromptAnswer::unlock));
    EXPECT_EQ(user.waitForExit(kAnswerLimit), std::optional<int>(0));
    EXPECT_TRUE(store.prepareToAdd());
    // The prompter closes its window on its own time after the answer.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !test::promptShowing();
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "the answered prompt stayed up";
}

// Last in this suite: the keyring of the bus is gone afterwards.
TEST_F(LockedKeyringPrompt, a_keyring_that_dies_mid_prompt_fails_the_save_and_keeps_the_session) {
    auto libsecret = std::make_shared<LibsecretStore>();
    CredentialStore credentials(libsecret);
    auto save = std::async(std::launch::async, [&] { return credentials.keychainSet("lost"); });
    bool shown = false;
    for (int i = 0; i < 600 && !shown; ++i) {
        shown = test::promptShowing();
        if (!shown) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(shown) << "no prompt was shown";
    const GPid daemon = test::ownerPid(test::kSecretServiceName);
    ASSERT_GT(daemon, 0);
    kill(daemon, SIGKILL);
    // Well before the prompt's bound of minutes.
    ASSERT_EQ(save.wait_for(::quillora::test::kPatience), std::future_status::ready);
    EXPECT_FALSE(save.get());

    // The keyring comes back from its file with the session it had.
    ASSERT_TRUE(test::waitForName(test::kSecretServiceName, false));
    test::ChildProcess restarted(test::keyringCommand(), "pw");
    ASSERT_TRUE(test::waitForName(test::kSecretServiceName, true));
    test::Keyring fresh;
    ASSERT_TRUE(fresh.connected());
    EXPECT_TRUE(onlyItemValue(fresh) == some("session-before-the-lock"));
    // And the store goes on with the keyring that came back.
    EXPECT_TRUE(credentials.keychainSet("after-the-restart"));
    EXPECT_TRUE(onlyItemValue(fresh) == some("after-the-restart"));
}

// A fresh account: the keyring runs, but holds no keyring yet.
class MissingKeyringPrompt : public PromptingKeyring {
  protected:
    static void SetUpTestSuite() { daemon_ = new test::ChildProcess(test::lockedKeyringCommand()); }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(daemon_ && daemon_->started());
        ASSERT_TRUE(test::waitForName(test::kSecretServiceName, true))
            << "run under tests/support/with-keyring --no-keyring";
        PromptingKeyring::SetUp();
        if (HasFatalFailure()) return;
        keyring_ = std::make_unique<test::Keyring>();
        ASSERT_TRUE(keyring_->connected());
    }

    const test::Keyring& keyring() const { return *keyring_; }

    std::unique_ptr<test::Keyring> keyring_;
    static test::ChildProcess* daemon_;
};
test::ChildProcess* MissingKeyringPrompt::daemon_ = nullptr;

TEST_F(MissingKeyringPrompt, a_cancelled_create_leaves_no_keyring_and_no_item) {
    ASSERT_FALSE(keyring().collection(SECRET_COLLECTION_DEFAULT));
    auto libsecret = std::make_shared<LibsecretStore>();
    CredentialStore credentials(libsecret);
    const auto saved =
        withAnswer(PromptAnswer::cancel, [&] { return credentials.keychainSet("session"); });
    EXPECT_TRUE(answered) << "no prompt was shown";
    EXPECT_FALSE(saved);
    EXPECT_FALSE(keyring().collection(SECRET_COLLECTION_DEFAULT));
    EXPECT_EQ(keyring().sessionItemCount(), 0u);
}

TEST_F(MissingKeyringPrompt, the_keyring_created_through_the_prompt_keeps_the_session) {
    auto libsecret = std::make_shared<LibsecretStore>();
    CredentialStore credentials(libsecret);
    const auto saved =
        withAnswer(PromptAnswer::create, [&] { return credentials.keychainSet("session"); });
    EXPECT_TRUE(answered) << "no prompt was shown";
    EXPECT_TRUE(saved);
    auto created = keyring().collection(SECRET_COLLECTION_DEFAULT);
    ASSERT_TRUE(created);
    EXPECT_FALSE(secret_collection_get_locked(created.get()));
    EXPECT_TRUE(onlyItemValue(keyring()) == some("session"));
    EXPECT_TRUE(credentials.keychainGet() == some("session"));
}

}  // namespace
}  // namespace quillora

// The panel's credential store over the real libsecret store and a real
// gnome-keyring on a private bus (tests/support/with-keyring). Values are
// compared without printing them.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "KeyringTestSupport.h"
#include "LibsecretStore.h"
#include "WorkflowExtension/session/CredentialStore.h"

namespace quillora {
namespace {

// The tests set, read and delete a session through CredentialStore and check the outcome from two
// other sides: the LibsecretStore beneath it gives the raw bytes, and Keyring counts the items
// over its own connection. SetUp empties the keyring first, so no test depends on what another
// left. some() builds the plain string that an optional result is compared with; an empty optional
// compares unequal.
std::string some(std::string_view text) { return std::string(text); }

const std::string kRecord =
    R"({"refreshToken":"rt-1","tokenEndpoint":"https://auth.quillora.example/token","clientId":"panel"})";

class CredentialStoreOverKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(keyring.connected())
            << "no Secret Service: run under tests/support/with-keyring";
        // The delete goes through the code under test, but the count after it does not, so a
        // delete that only claims success stops the test here.
        ASSERT_TRUE(credentials.keychainDelete());
        ASSERT_EQ(keyring.sessionItemCount(), 0u);
    }

    test::Keyring keyring;
    // Must stay declared before credentials, which is initialised from it.
    std::shared_ptr<LibsecretStore> store = std::make_shared<LibsecretStore>();
    CredentialStore credentials{store};
};

TEST_F(CredentialStoreOverKeyring, text_that_was_set_is_got_back_unchanged) {
    // The second text has UTF-8 sequences of two, three and four bytes. It is set over the first
    // without a delete in between.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"session record", kRecord},
        {"text outside ASCII",
         "{\"refreshToken\":\"r\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x94\x91\","
         "\"tokenEndpoint\":"
         "\"https://auth.quillora.example/token\",\"clientId\":\"\xd0\xba\xd0\xbb\"}"},
    };
    for (const auto& value : cases) {
        SCOPED_TRACE(value.name);
        ASSERT_TRUE(credentials.keychainSet(value.text));
        EXPECT_TRUE(credentials.keychainGet() == some(value.text));
        // Stored as its UTF-8 bytes, nothing added.
        EXPECT_TRUE(store->copyItem() == some(value.text));
    }
}

TEST_F(CredentialStoreOverKeyring, setting_twice_leaves_one_item_with_the_second_text) {
    ASSERT_TRUE(credentials.keychainSet(kRecord));
    // Shorter than kRecord and without a clientId, so anything left of the first text would show.
    const std::string second =
        R"({"refreshToken":"rt-2","tokenEndpoint":"https://auth.quillora.example/token"})";
    ASSERT_TRUE(credentials.keychainSet(second));
    EXPECT_TRUE(credentials.keychainGet() == some(second));
    EXPECT_EQ(keyring.sessionItemCount(), 1u);
}

TEST_F(CredentialStoreOverKeyring, empty_or_deleted_store_gives_nothing) {
    EXPECT_FALSE(credentials.keychainGet().has_value());
    EXPECT_TRUE(credentials.keychainDelete());  // nothing stored: no error
    EXPECT_FALSE(credentials.keychainGet().has_value());

    ASSERT_TRUE(credentials.keychainSet(kRecord));
    EXPECT_TRUE(credentials.keychainDelete());
    EXPECT_FALSE(credentials.keychainGet().has_value());
    EXPECT_EQ(keyring.sessionItemCount(), 0u);
}

TEST_F(CredentialStoreOverKeyring, item_that_is_not_utf8_gives_nothing) {
    // 0xff and 0xfe never occur in UTF-8. The bytes are added through the store directly, so the
    // read through CredentialStore is what has to turn them down.
    const std::string bytes("{\"refreshToken\":\"\xff\xfe\"}");
    ASSERT_TRUE(store->addItem(bytes));
    ASSERT_TRUE(store->copyItem() == some(bytes));  // the keyring keeps the bytes as they are
    EXPECT_FALSE(credentials.keychainGet().has_value());
}

}  // namespace
}  // namespace quillora

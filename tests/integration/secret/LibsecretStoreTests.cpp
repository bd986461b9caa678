// The libsecret store against a real gnome-keyring on a private bus
// (tests/support/with-keyring). Stored values are compared without printing
// them: a failure shows the expression, never a token.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "KeyringTestSupport.h"
#include "LibsecretStore.h"
#include "support/TemporaryDirectory.h"

namespace quillora {
namespace {

// Copies by length, not up to a NUL, so the case with a NUL inside it is compared whole.
std::string some(std::string_view bytes) { return std::string(bytes); }

// Same attributes as the session item, another program's schema.
const SecretSchema kForeignSchema = {
    "org.example.OtherProgram",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// The table has no destroy functions, so it only borrows its keys and values: they must outlive
// it, and unreferencing it frees the table alone. libsecret reads the values as C strings, so both
// constants must be NUL-terminated. The caller owns the returned table.
GHashTable* sessionAttributes() {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, gpointer("service"), gpointer(kSessionService.data()));
    g_hash_table_insert(attributes, gpointer("account"), gpointer(kSessionAccount.data()));
    return attributes;
}

// The members are built anew for each test, but the keyring daemon and its items carry over from
// one test to the next, so SetUp has to empty it.
class KeyringStore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(keyring.connected())
            << "no Secret Service: run under tests/support/with-keyring";
        // Any schema: a failed test may have left a foreign item behind.
        g_autoptr(GHashTable) attributes = sessionAttributes();
        // The result is not checked because FALSE also means that nothing matched; the count that
        // follows decides.
        secret_service_clear_sync(keyring.service(), nullptr, attributes, nullptr, nullptr);
        ASSERT_EQ(keyring.sessionItemCount(), 0u);
    }

    // Looks at the keyring without going through the store, so a count does not rest on the code
    // under test.
    test::Keyring keyring;
    LibsecretStore store;
};

TEST_F(KeyringStore, stored_bytes_read_back_exactly) {
    // The explicit length 8 keeps the bytes after the NUL; built from the bare literal, the string
    // would end after two bytes.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"session record",
         R"({"refreshToken":"rt-1","tokenEndpoint":"https://auth.quillora.example/token","clientId":"panel"})"},
        {"text outside ASCII",
         "{\"refreshToken\":\"r\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x94\x91\"}"},
        {"bytes that are not UTF-8, with a NUL", std::string("\xff\xfe\x00tok\xc3(", 8)},
        {"one byte", "x"},
    };
    for (const auto& value : cases) {
        SCOPED_TRACE(value.name);
        // On the first round there is nothing to delete, and that must succeed too.
        ASSERT_TRUE(store.deleteItem());
        ASSERT_TRUE(store.addItem(value.bytes));
        EXPECT_TRUE(store.copyItem() == some(value.bytes));
        EXPECT_EQ(keyring.sessionItemCount(), 1u);
    }
}

TEST_F(KeyringStore, a_second_write_leaves_one_item_with_the_second_bytes) {
    ASSERT_TRUE(store.addItem("first"));
    EXPECT_TRUE(store.deleteItem());
    ASSERT_TRUE(store.addItem("second"));
    EXPECT_EQ(keyring.sessionItemCount(), 1u);
    EXPECT_TRUE(store.copyItem() == some("second"));

    // Also when the delete before it did not happen.
    ASSERT_TRUE(store.addItem("third"));
    // Still one: addItem replaces an item with the same schema and attributes in its collection
    // instead of adding a duplicate.
    EXPECT_EQ(keyring.sessionItemCount(), 1u);
    EXPECT_TRUE(store.copyItem() == some("third"));
}

TEST_F(KeyringStore, missing_or_deleted_item_reads_as_none) {
    EXPECT_FALSE(store.copyItem().has_value());
    EXPECT_TRUE(store.deleteItem());  // nothing there: no effect, no error
    EXPECT_FALSE(store.copyItem().has_value());

    ASSERT_TRUE(store.addItem("token"));
    EXPECT_TRUE(store.deleteItem());
    EXPECT_FALSE(store.copyItem().has_value());
    EXPECT_EQ(keyring.sessionItemCount(), 0u);
}

TEST_F(KeyringStore, item_is_ours_in_the_default_collection_with_nothing_secret_in_the_clear) {
    const std::string secret = "rt-never-in-a-label-or-attribute";
    ASSERT_TRUE(store.addItem(secret));
    // The list owns the references to its items, so the item taken from it below is borrowed and
    // valid only while the list lives.
    g_autolist(SecretItem) items = keyring.sessionItems();
    ASSERT_EQ(g_list_length(items), 1u);
    SecretItem* item = SECRET_ITEM(items->data);

    // libsecret adds xdg:schema itself to record the schema's name. The expected values are
    // spelled out, not taken from the constants, so changing a constant, which would leave items
    // already stored unfound, fails here.
    g_autoptr(GHashTable) attributes = secret_item_get_attributes(item);
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attributes, "xdg:schema")),
                 "com.quillora.editor-plugins.Session");
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attributes, "service")),
                 "com.quillora.editor-plugins");
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attributes, "account")),
                 "refresh-token");
    // Labels and attributes are stored unencrypted.
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, attributes);
    // Goes through every attribute, also those not checked by name above, and strstr catches the
    // token inside a longer value.
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        EXPECT_EQ(std::strstr(static_cast<const char*>(value), secret.c_str()), nullptr)
            << "attribute " << static_cast<const char*>(key);
    }
    g_autofree gchar* label = secret_item_get_label(item);
    EXPECT_STREQ(label, "Quillora session");

    // Null when the item's secret was not loaded, hence the assertion before it is used.
    g_autoptr(SecretValue) stored = secret_item_get_secret(item);
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(secret_value_get_content_type(stored), "text/plain");

    auto defaultCollection = keyring.collection(SECRET_COLLECTION_DEFAULT);
    ASSERT_TRUE(defaultCollection);
    // The default collection is an alias, so its real path is read from the proxy. The closing
    // slash makes the prefix end at a whole path element: ".../login/" does not match an item
    // under ".../login2/".
    const std::string collectionPath =
        std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(defaultCollection.get()))) + "/";
    EXPECT_EQ(
        std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))).rfind(collectionPath, 0), 0u);
}

TEST_F(KeyringStore, items_of_another_schema_are_neither_read_nor_deleted) {
    g_autoptr(GHashTable) attributes = sessionAttributes();
    g_autoptr(SecretValue) foreign = secret_value_new("foreign", -1, "text/plain");
    ASSERT_TRUE(secret_service_store_sync(keyring.service(), &kForeignSchema, attributes,
                                          SECRET_COLLECTION_DEFAULT, "Other program", foreign,
                                          nullptr, nullptr));

    // The attributes match, so only the schema name can keep this item out of the search.
    EXPECT_EQ(store.copyItem().error().code, ErrorCode::notFound);
    EXPECT_TRUE(store.deleteItem());
    EXPECT_EQ(keyring.sessionItemCount(), 1u);

    ASSERT_TRUE(store.addItem("ours"));
    EXPECT_TRUE(store.copyItem() == some("ours"));
    // The foreign item was not replaced either: the count goes by attributes and sees both.
    EXPECT_EQ(keyring.sessionItemCount(), 2u);
}

TEST_F(KeyringStore, delete_clears_the_item_from_every_collection_and_a_read_finds_it_in_any) {
    // Differs from the fixture's store only in the collection it writes to.
    LibsecretStore sessionCollectionStore(
        LibsecretStore::Options{.collection = SECRET_COLLECTION_SESSION});
    ASSERT_TRUE(sessionCollectionStore.addItem("in-session-collection"));
    EXPECT_TRUE(store.copyItem() == some("in-session-collection"));

    ASSERT_TRUE(store.addItem("in-default-collection"));
    // Replacing works within one collection, so the write to the default one leaves the other item
    // in place.
    EXPECT_EQ(keyring.sessionItemCount(), 2u);
    EXPECT_TRUE(store.deleteItem());
    EXPECT_EQ(keyring.sessionItemCount(), 0u);
}

TEST_F(KeyringStore, write_fails_when_the_collection_does_not_exist) {
    LibsecretStore nowhere(LibsecretStore::Options{.collection = "no-such-alias"});
    EXPECT_FALSE(nowhere.addItem("token"));
    // The write did not fall back to another collection.
    EXPECT_EQ(keyring.sessionItemCount(), 0u);
}

// Runs the probe program; its exit status, or -1 when it did not exit.
int runProbe(const char* mode, const std::filesystem::path& file) {
    // argv needs writable strings, so each argument gets a local copy that lives until the spawn
    // returns.
    std::string probe = QUILLORA_SECRET_PROBE;
    std::string modeArg = mode;
    std::string fileArg = file.string();
    char* argv[] = {probe.data(), modeArg.data(), fileArg.data(), nullptr};
    int waitStatus = 0;
    // Without a search flag the probe must be given as a path. The child inherits this
    // environment, and with it the bus address, so it reaches the same keyring.
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                      &waitStatus, nullptr)) {
        return -1;
    }
    // The wait status is encoded, not the exit code itself; a probe killed by a signal gives -1
    // and so matches no expected status.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

TEST_F(KeyringStore, item_outlives_the_store_and_the_process_that_wrote_it) {
    const std::string written = "{\"refreshToken\":\"rt-from-this-process\"}";
    {
        LibsecretStore writer;
        ASSERT_TRUE(writer.addItem(written));
    }
    {
        LibsecretStore reader;
        EXPECT_TRUE(reader.copyItem() == some(written));
    }

    const test::TemporaryDirectory dir("quillora-probe");
    const std::filesystem::path ours = dir.path() / "ours";
    const std::filesystem::path theirs = dir.path() / "theirs";
    const std::string other = "{\"refreshToken\":\"rt-from-another-process\"}";
    test::writeFile(ours, written);
    test::writeFile(theirs, other);

    // The order matters: the first probe must read our item before the second replaces it.
    EXPECT_EQ(runProbe("expect", ours), 0);
    EXPECT_EQ(runProbe("add", theirs), 0);
    EXPECT_TRUE(store.copyItem() == some(other));
    // Exactly 1, for different bytes; 2 would mean the probe could not open its file. It also
    // shows that "expect" can fail, so the 0 above means something.
    EXPECT_EQ(runProbe("expect", ours), 1);
}

}  // namespace
}  // namespace quillora

// The panel when the keyring stands in the way, as a new user meets it: a
// login keyring that is still locked, an account with no keyring yet, and a
// desktop with no keyring service at all. The keyring's own prompter
// (gcr-prompter) shows its dialog on the display, the panel answers other
// messages while it is open, and the test answers it from the keyboard.
// Each fixture needs a bus of its own (see CMakeLists.txt).

#include "GtkRootView.h"
#include "LibsecretStore.h"
#include "ServicesPanelTest.h"
#include "integration/secret/KeyringTestSupport.h"
#include "support/Patience.h"

namespace quillora::e2e {
namespace {

using nlohmann::json;
using test::PromptAnswer;

json saveMessage(const std::string& id, const std::string& token, const std::string& endpoint) {
    return {{"type", "auth-save"},
            {"ackId", id},
            {"refreshToken", token},
            {"tokenEndpoint", endpoint},
            {"clientId", "panel"}};
}

json importMessage(const std::string& id) {
    return {{"type", "import-media"}, {"ackId", id}, {"name", "still.png"}, {"base64", "iVBORw0K"}};
}

// The stored refresh token, read through a connection of the test's own,
// which never prompts (a locked item reads as none).
std::optional<std::string> storedToken(const test::Keyring& keyring) {
    g_autolist(SecretItem) items = keyring.sessionItems();
    if (g_list_length(items) != 1) return std::nullopt;
    g_autoptr(SecretValue) value = secret_item_get_secret(SECRET_ITEM(items->data));
    if (!value) return std::nullopt;
    const auto record = json::parse(secret_value_get_text(value), nullptr, false);
    if (!record.is_object() || !record["refreshToken"].is_string()) return std::nullopt;
    return record["refreshToken"].get<std::string>();
}

class KeyringPromptPanel : public ServicesPanelTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_getenv("DISPLAY"));
        prompter_ = std::make_unique<test::ChildProcess>(test::prompterCommand());
        ASSERT_TRUE(prompter_->started()) << "cannot start gcr-prompter (package gcr)";
        ASSERT_TRUE(test::waitForName(test::kPrompterName, true));
    }
    void TearDown() override {
        prompter_.reset();
        ServicesPanelTest::TearDown();
    }

    // Posts a save and waits for the keyring's prompt; while the prompt is
    // open, an import is posted and answered (the panel does not wait for the
    // user); then the user answers the prompt. The save's answer.
    json saveWhileAnswering(Panel& panel, const std::string& id, const std::string& token,
                            PromptAnswer answer) {
        post(panel, saveMessage(id, token, tokenEndpoint()));
        EXPECT_TRUE(runMainLoopUntil([] { return test::promptShowing(); }, kAnswerLimit))
            << "no prompt was shown";
        post(panel, importMessage(id + "-import"));
        EXPECT_TRUE(waitForAnswer(panel, "import", id + "-import"));
        EXPECT_TRUE(test::promptShowing()) << "the prompt went before the user answered it";
        EXPECT_TRUE(answersTo(panel, "auth", id).empty()) << "answered before the user was";
        test::ChildProcess user(test::answerPromptCommand(answer));
        EXPECT_EQ(user.waitForExit(::quillora::test::kPatience), std::optional<int>(0))
            << "the prompt was not answered";
        EXPECT_TRUE(waitForAnswer(panel, "auth", id));
        expectAnsweredBefore(panel, "import", id + "-import", "auth", id);
        expectPromptGone();
        const auto answers = answersTo(panel, "auth", id);
        return answers.size() == 1 ? answers.front() : json(nullptr);
    }

    // The prompter closes an answered prompt on its own time; the next answer
    // must not go to it.
    static void expectPromptGone() {
        EXPECT_TRUE(runMainLoopUntil([] { return !test::promptShowing(); }, kAnswerLimit))
            << "the answered prompt stayed up";
    }

    void expectAnsweredBefore(Panel& panel, const std::string& firstKind,
                              const std::string& firstId, const std::string& laterKind,
                              const std::string& laterId) {
        std::optional<std::size_t> first, later;
        const auto all = calls(panel);
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i]["kind"] == firstKind && all[i]["args"][0] == firstId) first = i;
            if (all[i]["kind"] == laterKind && all[i]["args"][0] == laterId) later = i;
        }
        ASSERT_TRUE(first && later);
        EXPECT_LT(*first, *later) << firstId << " was answered after " << laterId;
    }

  private:
    std::unique_ptr<test::ChildProcess> prompter_;
};

// The login keyring holds a session and is locked, as after a login that did
// not unlock it (auto-login, a login without password).
class LockedKeyringPanel : public KeyringPromptPanel {};

TEST_F(LockedKeyringPanel, the_keyring_asks_to_unlock_and_the_panel_goes_on_meanwhile) {
    test::Keyring keyring;
    ASSERT_TRUE(keyring.connected()) << "run under tests/support/with-keyring";
    const std::string oldToken = freshRefreshToken("locked-old");
    const std::string newToken = freshRefreshToken("locked-new");
    server().reset(oldToken);
    ASSERT_TRUE(LibsecretStore().addItem(json{
        {"refreshToken", oldToken},
        {"tokenEndpoint", tokenEndpoint()},
        {"clientId", "panel"}}.dump()));
    auto lockDefault = [&] {
        auto collection = keyring.collection(SECRET_COLLECTION_DEFAULT);
        ASSERT_TRUE(collection);
        GList objects = {collection.get(), nullptr, nullptr};
        ASSERT_EQ(secret_service_lock_sync(keyring.service(), &objects, nullptr, nullptr, nullptr),
                  1);
    };
    lockDefault();

    auto panel = openPanel();

    // Declined: the failure the page knows, and the session there before is
    // kept (nothing deleted before the keyring could take the new one).
    EXPECT_EQ(saveWhileAnswering(*panel, "declined", newToken, PromptAnswer::cancel),
              json::array({"declined", false, "Keychain write failed"}));
    EXPECT_EQ(keyring.sessionItemCount(), 1u);

    // A refresh finds the session locked: the keyring asks, and once it is
    // unlocked the old session refreshes as if nothing had happened.
    {
        test::ChildProcess user(test::answerPromptCommand(PromptAnswer::unlock));
        post(*panel, {{"type", "auth-refresh"}, {"ackId", "refresh"}});
        ASSERT_TRUE(waitForAnswer(*panel, "auth", "refresh"));
        EXPECT_EQ(user.waitForExit(::quillora::test::kPatience), std::optional<int>(0))
            << "no prompt was shown";
        const auto answers = answersTo(*panel, "auth", "refresh");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0][1], true) << shown(answers[0], {oldToken});
        EXPECT_NE(answers[0][2], "null") << "the stored session was lost";
        expectPromptGone();
    }

    // Locked again: the save unlocks it and the new session is kept.
    lockDefault();
    EXPECT_EQ(saveWhileAnswering(*panel, "kept", newToken, PromptAnswer::unlock),
              json::array({"kept", true, ""}));
    EXPECT_TRUE(storedToken(keyring) == newToken);
    EXPECT_TRUE(pageHoldsNoneOf(*panel, {oldToken, newToken}));
}

// A fresh account: the keyring service runs, but holds no keyring yet.
class MissingKeyringPanel : public KeyringPromptPanel {
  protected:
    void SetUp() override {
        ASSERT_FALSE(test::nameHasOwner(test::kSecretServiceName))
            << "run under tests/support/with-keyring --no-keyring";
        daemon_ = std::make_unique<test::ChildProcess>(test::lockedKeyringCommand());
        ASSERT_TRUE(test::waitForName(test::kSecretServiceName, true));
        KeyringPromptPanel::SetUp();
    }
    void TearDown() override {
        KeyringPromptPanel::TearDown();
        daemon_.reset();
    }

  private:
    std::unique_ptr<test::ChildProcess> daemon_;
};

TEST_F(MissingKeyringPanel, the_keyring_asks_to_create_one_and_the_session_is_kept) {
    test::Keyring keyring;
    ASSERT_TRUE(keyring.connected());
    ASSERT_FALSE(keyring.collection(SECRET_COLLECTION_DEFAULT));
    const std::string token = freshRefreshToken("created");
    server().reset(token);
    auto panel = openPanel();

    EXPECT_EQ(saveWhileAnswering(*panel, "declined", token, PromptAnswer::cancel),
              json::array({"declined", false, "Keychain write failed"}));
    EXPECT_FALSE(keyring.collection(SECRET_COLLECTION_DEFAULT));
    EXPECT_EQ(keyring.sessionItemCount(), 0u);

    EXPECT_EQ(saveWhileAnswering(*panel, "kept", token, PromptAnswer::create),
              json::array({"kept", true, ""}));
    EXPECT_TRUE(keyring.collection(SECRET_COLLECTION_DEFAULT));
    EXPECT_TRUE(storedToken(keyring) == token);

    // A later panel finds the session, as after a restart.
    panel.reset();
    auto later = openPanel();
    post(*later, {{"type", "auth-refresh"}, {"ackId", "later"}});
    ASSERT_TRUE(waitForAnswer(*later, "auth", "later"));
    const auto answers = answersTo(*later, "auth", "later");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][1], true);
    EXPECT_NE(answers[0][2], "null") << "the session was not kept";
}

// No keyring service on the desktop at all.
class NoKeyringPanel : public ServicesPanelTest {};

TEST_F(NoKeyringPanel, the_user_is_told_once_in_the_panel_and_the_page_gets_its_answers) {
    ASSERT_FALSE(test::nameHasOwner(test::kSecretServiceName))
        << "run under tests/support/with-keyring --no-keyring";
    auto panel = openPanel();
    auto* root = dynamic_cast<gtk::GtkRootView*>(panel->controller().view());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->noticeLabel(), nullptr);

    postAll(*panel, json::array({{{"type", "auth-refresh"}, {"ackId", "r"}},
                                 saveMessage("s", freshRefreshToken("nowhere"), tokenEndpoint()),
                                 saveMessage("t", freshRefreshToken("nowhere"), tokenEndpoint()),
                                 {{"type", "auth-sign-out"}, {"ackId", "o"}}}));
    ASSERT_TRUE(waitForAnswer(*panel, "auth", "o"));
    json auth = json::array();
    for (const auto& call : calls(*panel)) {
        if (call["kind"] == "auth") auth.push_back(call["args"]);
    }
    EXPECT_EQ(auth, json::array({json::array({"r", true, "null"}),
                                 json::array({"s", false, "Keychain write failed"}),
                                 json::array({"t", false, "Keychain write failed"}),
                                 json::array({"o", true, ""})}));

    // One notice, in the panel's own frame, in words a person understands.
    GtkWidget* label = root->noticeLabel();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(label))),
              std::string(WorkflowExtensionViewController::keychainUnreachableNotice));
    ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_mapped(label); }));
    int notices = 0;
    for (GtkWidget* child = gtk_widget_get_first_child(panel->rootWidget()); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (gtk_widget_has_css_class(child, "quillora-notice")) ++notices;
    }
    EXPECT_EQ(notices, 1);
    // The web view makes room for it: the page is not covered.
    graphene_rect_t page, notice;
    ASSERT_TRUE(gtk_widget_compute_bounds(panel->webViewWidget(), panel->rootWidget(), &page));
    ASSERT_TRUE(gtk_widget_compute_bounds(label, panel->rootWidget(), &notice));
    EXPECT_LE(page.origin.y + page.size.height, notice.origin.y);
    // Not in the page.
    const auto text = panel->evaluate("document.body.innerText");
    ASSERT_TRUE(text);
    EXPECT_EQ(text.value->get<std::string>().find("keyring"), std::string::npos);
}

}  // namespace
}  // namespace quillora::e2e

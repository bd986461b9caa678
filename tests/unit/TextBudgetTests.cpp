#include <algorithm>
#include <map>

#include "support/LoadedPanel.h"

namespace quillora::test {
namespace {

using Controller = WorkflowExtensionViewController;
using nlohmann::json;

// Pending imports and uploads hold the page's Base64 text; a page that posts
// faster than the disk or the network take it must not grow the panel without
// bound, and must still get an answer to everything.
class TextBudget : public PanelFixture {
  protected:
    static constexpr std::size_t kBudget = 64 << 10;
    static constexpr std::size_t kText = 16 << 10;

    TextBudget() { settings.pendingTextBudget = kBudget; }

    static json importBody(const std::string& id, std::size_t size) {
        return {{"type", "import-media"},
                {"ackId", id},
                {"name", id + ".bin"},
                {"base64", std::string(size, 'A')}};
    }
    static json uploadBody(const std::string& id, std::size_t size) {
        return {{"type", "upload-put"},
                {"ackId", id},
                {"url", "https://quillora.test/" + id},
                {"contentType", ""},
                {"base64", std::string(size, 'A')}};
    }
    // How often each id was answered, and with what.
    std::map<std::string, std::vector<std::string>> answersById() {
        std::map<std::string, std::vector<std::string>> byId;
        for (const auto& script : scripts()) {
            const auto open = script.find("('") + 2;
            byId[script.substr(open, script.find('\'', open) - open)].push_back(script);
        }
        return byId;
    }
};

TEST_F(TextBudget,
       a_burst_holds_no_more_than_the_budget_and_one_message_and_every_message_is_answered) {
    platform.imports->hold = true;
    // An import under way holds its text until it is answered; the ones behind it wait.
    controller->userContentController(
        {"quillora",
         MessageBody::fromJSON({{"type", "import-media"}, {"ackId", "first"}, {"name", "f.bin"}},
                               {{"base64", TextPageString::fromUTF8(std::string(kText, 'A'))}})});
    std::size_t held = kText;
    std::map<std::string, std::string> expected = {
        {"first", Controller::importAckScript("first", true)}};
    int refusedImports = 0;
    std::size_t acceptedUploads = 0;
    for (int n = 0; n < 20; ++n) {
        const std::string id = "m" + std::to_string(n);
        const bool upload = n % 2 == 1;
        const bool accepted = held < kBudget;
        post(upload ? uploadBody(id, kText) : importBody(id, kText));
        if (accepted) {
            held += kText;
            acceptedUploads += upload;
        } else if (!upload) {
            ++refusedImports;
        }
        expected[id] = upload ? Controller::uploadAckScript(id, accepted, accepted ? 201 : 0)
                              : Controller::importAckScript(id, accepted);
        EXPECT_LE(held, kBudget + kText);
    }
    EXPECT_EQ(held, kBudget);
    ASSERT_EQ(platform.http->requests.size(), acceptedUploads);
    EXPECT_EQ(platform.desktop->beeps, refusedImports);
    // What is over the budget is answered at once; what was taken waits.
    EXPECT_EQ(answersById().size(), 20 - 3u);

    // Once the held text goes, messages are taken again.
    platform.http->respond(0, 201, "");
    platform.queue->drain();
    post(uploadBody("after", kText));
    EXPECT_EQ(platform.http->requests.size(), acceptedUploads + 1);
    expected["after"] = Controller::uploadAckScript("after", true, 201);

    for (std::size_t i = 1; i < platform.http->requests.size(); ++i)
        platform.http->respond(i, 201, "");
    while (platform.imports->runNext()) platform.queue->drain();
    const auto answered = answersById();
    ASSERT_EQ(answered.size(), expected.size());
    for (const auto& [id, script] : expected) {
        SCOPED_TRACE(id);
        EXPECT_EQ(answered.at(id), std::vector<std::string>{script});
    }
}

TEST_F(TextBudget, a_message_larger_than_the_budget_goes_through_when_nothing_is_held) {
    post(uploadBody("huge", kBudget * 3));
    ASSERT_EQ(platform.http->requests.size(), 1u);
    EXPECT_EQ(platform.http->requests[0].body.size(), kBudget * 3 / 4 * 3);
    // While it is in flight, the next one is over the budget.
    post(uploadBody("next", 4));
    post(importBody("import", 4));
    EXPECT_EQ(platform.http->requests.size(), 1u);
    // Refused in the order they came.
    EXPECT_EQ(scripts(), (std::vector<std::string>{Controller::uploadAckScript("next", false, 0),
                                                   Controller::importAckScript("import", false)}));
    EXPECT_EQ(platform.desktop->beeps, 1);

    platform.http->respond(0, 201, "");
    platform.queue->drain();
    post(importBody("later", 4));
    EXPECT_EQ(scripts().back(), Controller::importAckScript("later", true));
}

}  // namespace
}  // namespace quillora::test

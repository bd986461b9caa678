/*
 * Pins down the JavaScript by which the controller answers the page, and the filter that cuts down
 * an ack id before it goes into such a script. Import and upload answers carry the id in a
 * single-quoted literal, while auth answers pass a JSON array through apply. The functions are
 * called directly, without a panel, so the checks compare plain strings.
 */
#include <gtest/gtest.h>

#include "WorkflowExtension/bridge/AckId.h"
#include "support/LoadedPanel.h"

namespace quillora::test {
namespace {

using Controller = WorkflowExtensionViewController;

TEST(AckIdFilter, keeps_letters_numbers_and_hyphens_of_any_script) {
    // An id is judged by clusters, not code points: e with a combining acute stays whole, while a
    // hyphen with a mark goes whole. Some literals are split because a hex escape swallows every
    // hex digit after it, and b and c are hex digits.
    const std::pair<std::string, std::string> cases[] = {
        {"a1", "a1"},
        {"u-17", "u-17"},
        {"req_1.a", "req1a"},
        {"_._", ""},
        {"a_b 'c'\\1", "abc1"},
        {"req 7/b", "req7b"},
        {"", ""},
        {"!@#$%^&*()", ""},
        {"caf\xC3\xA9-\xCE\xB1\xCE\xB2", "caf\xC3\xA9-\xCE\xB1\xCE\xB2"},  // café-αβ
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},          // 中文
        {"\xD9\xA1\xD9\xA2\xD9\xA3", "\xD9\xA1\xD9\xA2\xD9\xA3"},          // Arabic-Indic 123
        {"\xE2\x85\xA7x", "\xE2\x85\xA7x"},                                // Roman numeral eight
        {"e\xCC\x81", "e\xCC\x81"},                                        // e + combining acute
        {"-\xCC\x81", ""},  // hyphen + mark is not "-"
        {"a\tb\nc\rd", "abcd"},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         "abc"},  // U+2028, U+2029
        {"a\xC2\xA0"
         "b",
         "ab"},  // no-break space
        {"a\xF0\x9F\x98\x80"
         "b",
         "ab"},  // emoji
        {"a\xFF\xFE"
         "b",
         "ab"},  // invalid UTF-8
        {"a</script>b", "ascriptb"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(filterAckId(input), expected);
    }
}

TEST(AckIdFilter, drops_a_cluster_that_starts_with_a_letter_but_hides_a_quote) {
    // U+0D4E is a Prepend letter: with a following quote or backtick it forms one
    // cluster whose first scalar is a letter. Kept whole, the quote would end the
    // script's string literal.
    const std::string prepend = "\xE0\xB5\x8E";
    for (const std::string tail : {"'", "`", "\"", "\\", "\n", " ", "\xE2\x80\xA8"}) {
        SCOPED_TRACE(tail);
        const std::string id = "a" + prepend + tail + ");alert(1);//";
        const auto filtered = filterAckId(id);
        EXPECT_EQ(filtered.find_first_of("'`\"\\\n ()"), std::string::npos) << filtered;
        // U+2028 takes three bytes in UTF-8 and find_first_of would match any one of them, so it
        // needs a search of its own.
        EXPECT_EQ(filtered.find("\xE2\x80\xA8"), std::string::npos) << filtered;
        // Only the ending is fixed, because the rest depends on the tail: a quote joins the
        // letter's cluster and takes it along, leaving aalert1, while a newline ends the cluster
        // before it.
        EXPECT_TRUE(filtered.ends_with("alert1")) << filtered;
    }
    EXPECT_EQ(filterAckId("a" + prepend + "'b"), "ab");
    EXPECT_EQ(filterAckId(prepend + "a"), prepend + "a");  // harmless clusters stay
}

TEST(AckScripts, are_exact_to_the_character) {
    EXPECT_EQ(Controller::importAckScript("a1", true),
              "window.__quilloraImportAck && window.__quilloraImportAck('a1', true)");
    EXPECT_EQ(Controller::importAckScript("", false),
              "window.__quilloraImportAck && window.__quilloraImportAck('', false)");
    EXPECT_EQ(Controller::uploadAckScript("", false, 0),
              "window.__quilloraUploadAck && window.__quilloraUploadAck('', false, 0)");
    EXPECT_EQ(Controller::uploadAckScript("u-17", true, 201),
              "window.__quilloraUploadAck && window.__quilloraUploadAck('u-17', true, 201)");
    EXPECT_EQ(Controller::uploadAckScript("x", false, -5),
              "window.__quilloraUploadAck && window.__quilloraUploadAck('x', false, -5)");
    // The text travels as a JSON string, so its quotes, backslash and newline come out escaped;
    // the id is filtered too, req_1.a becoming req1a.
    EXPECT_EQ(*Controller::authAckScript("req_1.a", false, "He said \"hi\"\\\nbye"),
              "window.__quilloraAuthAck && window.__quilloraAuthAck.apply(null, "
              R"(["req1a",false,"He said \"hi\"\\\nbye"]))");
    EXPECT_EQ(*Controller::authAckScript("", true, R"({"accessToken":"a/b"})"),
              "window.__quilloraAuthAck && window.__quilloraAuthAck.apply(null, "
              R"(["",true,"{\"accessToken\":\"a/b\"}"]))");
}

}  // namespace
}  // namespace quillora::test

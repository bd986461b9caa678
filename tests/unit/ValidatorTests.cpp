/*
 * Runs one table of addresses through three validators of the controller, for external links,
 * token endpoints and uploads, and then checks the URL parser by itself. The table shows where the
 * three rules part ways on the same address. The parser checks cover how a reference is split,
 * that its parts join again into the same text, and some inputs that are refused outright.
 */
#include <gtest/gtest.h>

#include "quillora/platform/URLComponents.h"
#include "support/LoadedPanel.h"

namespace quillora::test {
namespace {

using Controller = WorkflowExtensionViewController;

// The three flags are independent verdicts on the same url. A deeper host such as
// a.b.quillora.test passes for uploads alone, while a user name before an accepted host passes for
// token endpoints alone.
struct Case {
    const char* url;
    bool external;  // safeExternalURL
    bool token;     // isAllowedTokenEndpoint
    bool upload;    // safeUploadURL
};

// One table for the three host rules, so their differences stand side by side.
const Case kCases[] = {
    {"https://www.quillora.test/", true, true, true},
    {"https://quillora.test", true, true, true},
    {"https://auth.quillora.test/token?x=1#f", true, true, true},
    {"HTTPS://WWW.QUILLORA.TEST/Path", true, true, true},
    {"hTTps://Auth.Quillora.Test:8443/oauth/token", true, true, true},
    {"https://a.b.quillora.test/upload", false, false, true},
    {"https://cdn.quillora.test/", false, false, true},
    {"https://storage.upload.test/bucket/o?X-Goog-Signature=ab", false, false, true},
    {"https://x.storage.upload.test/bucket", false, false, false},
    {"https://evilquillora.test/", false, false, false},
    {"https://quillora.test.evil.example/", false, false, false},
    {"https://www.quillora.test./", false, false, false},
    {"https://quillora.test./", false, false, false},
    {"http://www.quillora.test/", false, false, false},
    {"ftp://quillora.test/", false, false, false},
    {"https://user@www.quillora.test/", false, true, false},
    {"https://user:pw@quillora.test/", false, true, false},
    {"https://:pw@quillora.test/", false, true, false},
    {"https://@quillora.test/", false, true, false},
    {"https://evil.example\\@quillora.test/", false, false, false},
    {"https://evil.example%5C@quillora.test/", false, true, false},
    {"https://%71uillora.test/", false, false, false},
    {"https://quillora .test/", false, false, false},
    {"https://quillora.test\t/", false, false, false},
    {"https://quillora.test:99999/", false, false, false},
    {"https://[::1]/", false, false, false},
    {"https:quillora.test", false, false, false},
    {"https:///quillora.test", false, false, false},
    {"//quillora.test/", false, false, false},
    {"quillora.test", false, false, false},
    {"", false, false, false},
    {"https://www.quillora.test/caf\xC3\xA9", false, false, false},
    {"https://www.quillora.test/a b", false, false, false},
    {"https://www.quillora.test/%zz", false, false, false},
    {"javascript:alert(1)//quillora.test", false, false, false},
};

TEST(HostValidators, accept_exactly_their_own_hosts) {
    const auto settings = testSettings();
    for (const auto& c : kCases) {
        // Puts the address into each failure message, as the checks below don't name it.
        SCOPED_TRACE(c.url);
        auto external = Controller::safeExternalURL(c.url, settings);
        EXPECT_EQ(external.has_value(), c.external);
        // EXPECT_EQ doesn't stop the test, so this guards the dereference when there is no value.
        if (external) {
            EXPECT_EQ(*external, c.url);  // put back together unchanged
        }
        EXPECT_EQ(Controller::isAllowedTokenEndpoint(c.url, settings), c.token);
        auto upload = Controller::safeUploadURL(c.url, settings);
        EXPECT_EQ(upload.has_value(), c.upload);
        if (upload) {
            EXPECT_EQ(*upload, c.url);
        }
    }
}

TEST(URLComponentsParse, splits_an_rfc3986_reference) {
    auto parts = URLComponents::parse("HTTPS://us%20er:p@ss@Host.Example:443/a/b?q=1/?#frag");
    EXPECT_FALSE(parts.has_value());  // a second '@' is not allowed in a host

    // Parts come back as written: scheme and host keep their capitals and %20 stays escaped, which
    // lets string() rebuild the exact input.
    parts = URLComponents::parse("HTTPS://us%20er:pw@Host.Example:443/a/b?q=1/?#frag");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->scheme, "HTTPS");
    EXPECT_EQ(parts->user, "us%20er");
    EXPECT_EQ(parts->password, "pw");
    EXPECT_EQ(parts->host, "Host.Example");
    EXPECT_EQ(parts->port, "443");
    EXPECT_EQ(parts->path, "/a/b");
    // Only the first '?' opens the query; the '/' and '?' after it are plain content up to the
    // '#'.
    EXPECT_EQ(parts->query, "q=1/?");
    EXPECT_EQ(parts->fragment, "frag");
    EXPECT_EQ(parts->string(), "HTTPS://us%20er:pw@Host.Example:443/a/b?q=1/?#frag");

    parts = URLComponents::parse("relative/path?x");
    ASSERT_TRUE(parts.has_value());
    // An absent scheme or host is nullopt, not an empty string; without them the text up to '?' is
    // the path.
    EXPECT_EQ(parts->scheme, std::nullopt);
    EXPECT_EQ(parts->host, std::nullopt);
    EXPECT_EQ(parts->path, "relative/path");

    // A scheme can't begin with a digit, and the colon in the first segment keeps this from being
    // a relative path.
    EXPECT_FALSE(URLComponents::parse("1abc:def").has_value());
    // 0x7f is the DEL control character, which a URL can carry only in escaped form.
    EXPECT_FALSE(URLComponents::parse("https://h/\x7f").has_value());
}

}  // namespace
}  // namespace quillora::test

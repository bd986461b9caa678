#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillora/platform/URLComponents.h"

namespace quillora {
namespace {

struct OriginCase {
    const char* url;
    std::optional<std::string> origin;
};

// Addresses as the web view reports them (a document's URL) and as the panel
// is configured, with what `location.origin` says for each.
const OriginCase kOrigins[] = {
    {"https://auth.quillora.test/", "https://auth.quillora.test"},
    {"https://auth.quillora.test", "https://auth.quillora.test"},
    {"https://auth.quillora.test:8443/index.html?x=1#top", "https://auth.quillora.test:8443"},
    {"https://auth.quillora.test:443/", "https://auth.quillora.test"},
    {"https://auth.quillora.test:0443/", "https://auth.quillora.test"},
    {"http://www.quillora.test:80/", "http://www.quillora.test"},
    {"http://auth.quillora.test:443/", "http://auth.quillora.test:443"},
    {"https://auth.quillora.test:80/", "https://auth.quillora.test:80"},
    {"https://auth.quillora.test:/", "https://auth.quillora.test"},
    {"HTTPS://Auth.Quillora.TEST/Page", "https://auth.quillora.test"},
    {"https://user:pw@www.quillora.test/", "https://www.quillora.test"},
    {"https://www.quillora.test./", "https://www.quillora.test."},
    {"quillora-test://other.test/next.html", "quillora-test://other.test"},
    {"quillora-test://other.test:8443/top.html", "quillora-test://other.test:8443"},
    {"https://auth.quillora.localhost:40123/callback?code=1",
     "https://auth.quillora.localhost:40123"},
    {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
    {"https://[::1]:8443/", "https://[::1]:8443"},
    {"http://[FE80::1]/", "http://[fe80::1]"},
    // A browser leaves these unescaped in a path, query or fragment; they say
    // nothing about the origin.
    {"https://auth.quillora.test/a|b^c?state={x}[y]`z#f\"g", "https://auth.quillora.test"},
    // No host, or no readable scheme and authority: no origin.
    {"about:blank", std::nullopt},
    {"data:text/html,<p>x</p>", std::nullopt},
    {"file:///tmp/page.html", std::nullopt},
    {"https:///path", std::nullopt},
    {"//auth.quillora.test/", std::nullopt},
    {"auth.quillora.test/index.html", std::nullopt},
    {"", std::nullopt},
    {"https://bad host/", std::nullopt},
    {"https://auth.quillora.test:99999/", std::nullopt},
    {"https://auth.quillora.test:84a3/", std::nullopt},
    {"https://[::1/", std::nullopt},
    {"1https://auth.quillora.test/", std::nullopt},
};

TEST(WebOrigin, is_what_location_origin_reports_for_the_url) {
    for (const auto& [url, origin] : kOrigins) {
        EXPECT_EQ(webOriginOf(url), origin) << url;
    }
}

TEST(WebOrigin, an_origin_is_its_own_origin) {
    for (const auto& [url, origin] : kOrigins) {
        if (origin) {
            EXPECT_EQ(webOriginOf(*origin), origin) << url;
        }
    }
}

}  // namespace
}  // namespace quillora

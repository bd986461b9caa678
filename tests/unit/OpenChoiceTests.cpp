// "Open" on an imported file: the name and the first bytes must agree.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "quillora/platform/OpenChoice.h"

namespace quillora {
namespace {

// A small type tree as shared-mime-info has it: every binary type is a kind of
// application/octet-stream, playlists are kinds of text.
bool isA(std::string_view a, std::string_view b) {
    static const std::set<std::pair<std::string_view, std::string_view>> kinds = {
        {"video/mp4", "application/octet-stream"},
        {"video/quicktime", "application/octet-stream"},
        {"audio/x-mpegurl", "text/plain"},
        {"text/html", "text/plain"},
    };
    return a == b || kinds.contains({a, b});
}

TEST(OpenChoice, launches_only_where_name_and_content_agree) {
    const struct {
        const char* what;
        const char* byName;
        const char* byContent;
        bool ask;
        const char* opened;
    } cases[] = {
        {"a real MP4", "video/mp4", "video/mp4", false, "video/mp4"},
        {"binary the sniffer cannot place", "video/mp4", "application/octet-stream", false,
         "video/mp4"},
        {"a playlist named .mp4", "video/mp4", "audio/x-mpegurl", true, "audio/x-mpegurl"},
        {"a web page named .mov", "video/quicktime", "text/html", true, "text/html"},
        {"plain text named .mp4", "video/mp4", "text/plain", true, "text/plain"},
        {"a playlist named as one", "audio/x-mpegurl", "audio/x-mpegurl", false, "audio/x-mpegurl"},
        {"text whose name says more", "audio/x-mpegurl", "text/plain", false, "audio/x-mpegurl"},
        {"a QuickTime file named .mp4", "video/mp4", "video/quicktime", true, "video/quicktime"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto choice = chooseHowToOpen(c.byName, c.byContent, isA);
        EXPECT_EQ(choice.ask, c.ask);
        EXPECT_EQ(choice.contentType, c.opened);
    }
}

}  // namespace
}  // namespace quillora

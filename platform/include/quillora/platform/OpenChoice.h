#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillora {

// How "Open" treats a file whose name and content may tell different types:
// launch the default application for `contentType`, or ask the user which
// application to use.
struct OpenChoice {
    bool ask = false;
    std::string contentType;
};

// Whether type `a` is `b` or a kind of it (GIO's g_content_type_is_a).
using ContentTypeIsA = std::function<bool(std::string_view a, std::string_view b)>;

// `byName` is the type the file's name suggests, `byContent` the one its first
// bytes show. When one is a kind of the other they agree, and the more
// specific one is opened; when they disagree (a playlist named .mp4, a web page
// named .mov), the user is asked, so that the page's bytes never reach an
// application that the name alone picked.
OpenChoice chooseHowToOpen(std::string_view byName, std::string_view byContent,
                           const ContentTypeIsA& isA);

}  // namespace quillora

#include "quillora/platform/OpenChoice.h"

namespace quillora {

OpenChoice chooseHowToOpen(std::string_view byName, std::string_view byContent,
                           const ContentTypeIsA& isA) {
    if (isA(byContent, byName)) return {false, std::string(byContent)};
    // Content that shows no more than a general kind (any binary data, any
    // text) of what the name says: the name's type.
    if (isA(byName, byContent)) return {false, std::string(byName)};
    return {true, std::string(byContent)};
}

}  // namespace quillora

/*
 * Reads a message's acknowledgement id and reduces it to text that can stand inside a script's
 * string literal. The two steps are separate: the first returns the page's string as it came, and
 * the second must run before that string is put into a script. Filtering walks the id by grapheme
 * cluster and keeps or drops each one whole, using a break iterator held per thread.
 */
#include "WorkflowExtension/bridge/AckId.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

#include "quillora/platform/Handle.h"

namespace quillora {
namespace {

bool breaksStringLiteral(UChar32 c) {
    return c == '\'' || c == '"' || c == '`' || c == '\\' || c == 0x2028 || c == 0x2029 ||
           u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR;
}

bool isLetterOrNumber(UChar32 c) {
    // The numeric type takes in more than decimal digits: "½" counts as a number too.
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// True when the cluster's bytes are valid UTF-8 and hold no literal-breaking scalar.
bool clusterIsClean(std::string_view cluster, UChar32& first) {
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(cluster.data());
    const auto length = static_cast<int32_t>(cluster.size());
    bool isFirst = true;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || breaksStringLiteral(c)) return false;
        if (isFirst) first = c;
        isFirst = false;
    }
    // An empty cluster is refused, so true also means that `first` was set.
    return !isFirst;
}

icu::BreakIterator* characterBreaks() {
    // An iterator holds its text and position, so threads can't share one. If creation fails, the
    // null stays for the thread's lifetime.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return iterator.get();
}

}  // namespace

std::string ackIdOf(const nlohmann::json& body) {
    if (body.is_object()) {
        auto it = body.find("ackId");
        if (it != body.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

std::string filterAckId(std::string_view id) {
    std::string out;
    if (id.empty()) return out;
    icu::BreakIterator* breaks = characterBreaks();
    if (!breaks) return out;  // no ICU data: keep nothing rather than something unchecked

    UErrorCode status = U_ZERO_ERROR;
    Handle<UText*, utext_close, nullptr> text(
        utext_openUTF8(nullptr, id.data(), static_cast<int64_t>(id.size()), &status));
    if (U_FAILURE(status)) return out;
    breaks->setText(text.get(), status);
    if (U_FAILURE(status)) return out;
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        // Over a UTF-8 UText the boundaries are byte offsets, so they index `id` directly.
        auto cluster =
            id.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        UChar32 first = 0;
        if (!clusterIsClean(cluster, first)) continue;
        // The whole cluster must equal "-": a hyphen with a combining accent is dropped, while
        // "a'b-1" gives "ab-1".
        if (cluster == "-" || isLetterOrNumber(first)) out.append(cluster);
    }
    // The iterator keeps a pointer to the text: detach before it is closed.
    breaks->setText(icu::UnicodeString());
    return out;
}

}  // namespace quillora

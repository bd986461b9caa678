/*
 * Feeds arbitrary names to the media name filter and checks that an accepted one is short, plain
 * ASCII and the unchanged last part of the proposed path; a refusal is fine.
 */
#include "FuzzCommon.h"
#include "WorkflowExtension/WorkflowExtensionViewController.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto proposed = asText(data, size);
    const auto safe = quillora::WorkflowExtensionViewController::safeMediaName(proposed);
    if (!safe) return 0;
    FUZZ_CHECK(!safe->empty() && safe->size() <= 120);
    FUZZ_CHECK(*safe != "." && *safe != "..");
    for (char c : *safe) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ' ' || c == '-';
        FUZZ_CHECK(allowed);
    }
    // It is the proposed name's last component, unchanged.
    auto trimmed = proposed.substr(0, proposed.find_last_not_of('/') + 1);
    FUZZ_CHECK(trimmed.ends_with(*safe));
    // "a/b.png//" is trimmed to "a/b.png"; "b.png" passes because a slash precedes it, while "png"
    // would not.
    FUZZ_CHECK(trimmed.size() == safe->size() || trimmed[trimmed.size() - safe->size() - 1] == '/');
    return 0;
}

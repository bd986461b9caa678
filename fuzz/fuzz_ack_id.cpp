#include "FuzzCommon.h"
#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "WorkflowExtension/bridge/AckId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto id = asText(data, size);
    const std::string filtered = quillora::filterAckId(id);

    FUZZ_CHECK(!hasLiteralBreaker(filtered));
    // A subsequence of the input: every kept byte appears in order.
    std::size_t at = 0;
    for (char c : filtered) {
        at = id.find(c, at);
        FUZZ_CHECK(at != std::string_view::npos);
        ++at;
    }
    // Spliced into the import script it stays one string argument.
    const auto script = quillora::WorkflowExtensionViewController::importAckScript(id, true);
    static const auto emptyScript =
        quillora::WorkflowExtensionViewController::importAckScript("", true);
    FUZZ_CHECK(script.size() == emptyScript.size() + filtered.size());
    return 0;
}

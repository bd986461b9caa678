/*
 * Dereferences the auth answer script that the controller builds, so callers must pass input that
 * yields one.
 */
#pragma once

#include <string>
#include <string_view>

#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "support/Bytes.h"
#include "support/LoadedPanel.h"

namespace quillora::test {

inline std::string authAck(std::string_view id, bool ok, std::string_view json) {
    return *WorkflowExtensionViewController::authAckScript(id, ok, json);
}

}  // namespace quillora::test

#pragma once

#include "WorkflowExtension/Settings.h"
#include "support/TestHosts.h"

namespace quillora::test {

// Settings of a test build: the hosts of TestHosts.h, the page's origin on the
// sign-in host.
Settings testSettings();

}  // namespace quillora::test

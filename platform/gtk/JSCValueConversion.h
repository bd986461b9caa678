#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <memory>

#include "quillora/platform/LargeTransfer.h"
#include "quillora/platform/WebView.h"

namespace quillora::gtk {

struct JSCConversionLimits {
    // Strings of at least this many code units are not converted but handed
    // over as PageStrings.
    std::size_t largeStringLength = kLargeTransferThreshold;
};

// The page's posted value, read on demand through the value's own context.
// An object counts when its prototype is Object.prototype or null (a Date, as
// WebKit hands one over, does not). A member's string, number, boolean or null
// is converted when asked for (integers that fit int64 as integers, other
// finite numbers as double, NaN and the infinities as null); nothing else of
// the value is ever walked.
std::shared_ptr<MessageBody> messageBodyFromJSCValue(JSCValue* value,
                                                     const JSCConversionLimits& limits = {});

}  // namespace quillora::gtk

#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "quillora/platform/WebView.h"

namespace quillora::gtk {

struct JSCConversionLimits {
    // Nesting of objects and arrays; a cycle always exceeds it.
    std::size_t maxDepth = 64;
    // Values in one message: keeps a small message that shares one object many
    // times over from expanding without end.
    std::size_t maxValues = 1'000'000;
    // Members of the top-level object that are strings of at least this many
    // code units are not converted but handed over as PageStrings.
    std::size_t largeStringLength = 1u << 20;
};

// The page's value as JSON: objects (own enumerable properties), arrays,
// strings, numbers (integers that fit int64 as integers, other finite numbers
// as double, NaN and the infinities as null), booleans, and null for null and
// undefined. None when any part cannot be converted (a function, a symbol, a
// BigInt, binary data, a date, or nesting beyond the limits).
//
// With `largeStrings`, large top-level string members go there instead of into
// the result (see JSCConversionLimits::largeStringLength).
std::optional<nlohmann::json> jsonFromJSCValue(
    JSCValue* value, const JSCConversionLimits& limits = {},
    std::map<std::string, std::shared_ptr<PageString>>* largeStrings = nullptr);

}  // namespace quillora::gtk

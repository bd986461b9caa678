#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>

namespace quillora::gtk {

struct JSCConversionLimits {
    // Nesting of objects and arrays; a cycle always exceeds it.
    std::size_t maxDepth = 64;
    // Values in one message: keeps a small message that shares one object many
    // times over from expanding without end.
    std::size_t maxValues = 1'000'000;
};

// The page's value as JSON: objects (own enumerable properties), arrays,
// strings, numbers (integers that fit int64 as integers, other finite numbers
// as double, NaN and the infinities as null), booleans, and null for null and
// undefined. None when any part cannot be converted (a function, a symbol, a
// BigInt, binary data, a date, or nesting beyond the limits).
std::optional<nlohmann::json> jsonFromJSCValue(JSCValue* value,
                                               const JSCConversionLimits& limits = {});

}  // namespace quillora::gtk

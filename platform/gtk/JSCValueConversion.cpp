#include "JSCValueConversion.h"

#include <cmath>
#include <string>

#include "GLibPtr.h"
#include "quillora/platform/UTF8.h"

namespace quillora::gtk {

namespace {

enum class ObjectKind { plain = 0, array = 1, other = 2 };

// Asks the value's own context what kind of object it is: the GLib API cannot
// tell a plain object from a Date, a Map or a boxed string, all of which the
// page's structured clone lets through.
constexpr const char* kKindOfScript =
    "(function (v) {"
    "  if (Array.isArray(v)) return 1;"
    "  const p = Object.getPrototypeOf(v);"
    "  return (p === Object.prototype || p === null) ? 0 : 2;"
    "})";

class Converter {
  public:
    Converter(JSCValue* root, const JSCConversionLimits& limits) : limits_(limits) {
        JSCContext* context = jsc_value_get_context(root);
        kindOf_ = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context, kKindOfScript, -1));
    }

    std::optional<nlohmann::json> convert(JSCValue* value, std::size_t depth) {
        if (++count_ > limits_.maxValues) return std::nullopt;
        if (jsc_value_is_undefined(value) || jsc_value_is_null(value))
            return nlohmann::json(nullptr);
        if (jsc_value_is_boolean(value))
            return nlohmann::json(static_cast<bool>(jsc_value_to_boolean(value)));
        if (jsc_value_is_number(value)) return number(jsc_value_to_double(value));
        if (jsc_value_is_string(value)) return string(value);
        if (!jsc_value_is_object(value) || jsc_value_is_function(value) ||
            jsc_value_is_array_buffer(value) || jsc_value_is_typed_array(value)) {
            return std::nullopt;
        }
        if (depth >= limits_.maxDepth) return std::nullopt;
        switch (kindOf(value)) {
            case ObjectKind::array:
                return array(value, depth + 1);
            case ObjectKind::plain:
                return object(value, depth + 1);
            case ObjectKind::other:
                break;
        }
        return std::nullopt;
    }

  private:
    static nlohmann::json number(double number) {
        if (!std::isfinite(number)) return nullptr;
        // [-2^63, 2^63): both bounds are exact doubles.
        constexpr double limit = 9223372036854775808.0;
        if (std::trunc(number) == number && number >= -limit && number < limit) {
            return static_cast<std::int64_t>(number);
        }
        return number;
    }

    static std::optional<nlohmann::json> string(JSCValue* value) {
        g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
        if (!bytes) return std::nullopt;
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // The one copy out of JSC's buffer; the caller moves it from here on.
        std::string text(data ? data : "", size);
        // GLib's validators refuse NUL, which a page's string may hold.
        if (!isValidUTF8(text)) return std::nullopt;
        return nlohmann::json(std::move(text));
    }

    ObjectKind kindOf(JSCValue* value) {
        if (!kindOf_) return ObjectKind::other;
        g_autoptr(JSCValue) kind =
            jsc_value_function_call(kindOf_.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE);
        if (!kind || !jsc_value_is_number(kind)) return ObjectKind::other;
        switch (jsc_value_to_int32(kind)) {
            case 0:
                return ObjectKind::plain;
            case 1:
                return ObjectKind::array;
            default:
                return ObjectKind::other;
        }
    }

    std::optional<nlohmann::json> array(JSCValue* value, std::size_t depth) {
        g_autoptr(JSCValue) lengthValue = jsc_value_object_get_property(value, "length");
        const double length = lengthValue ? jsc_value_to_double(lengthValue) : 0;
        if (!(length >= 0) || length > static_cast<double>(limits_.maxValues)) return std::nullopt;
        auto result = nlohmann::json::array();
        auto& elements = result.get_ref<nlohmann::json::array_t&>();
        elements.reserve(static_cast<std::size_t>(length));
        for (std::size_t i = 0; i < static_cast<std::size_t>(length); ++i) {
            g_autoptr(JSCValue) element =
                jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
            auto converted =
                element ? convert(element, depth) : std::optional<nlohmann::json>(nullptr);
            if (!converted) return std::nullopt;
            elements.push_back(std::move(*converted));
        }
        return result;
    }

    std::optional<nlohmann::json> object(JSCValue* value, std::size_t depth) {
        auto result = nlohmann::json::object();
        g_auto(GStrv) names = jsc_value_object_enumerate_properties(value);
        for (gchar** name = names; name && *name; ++name) {
            if (!isValidUTF8(*name)) return std::nullopt;
            g_autoptr(JSCValue) member = jsc_value_object_get_property(value, *name);
            auto converted =
                member ? convert(member, depth) : std::optional<nlohmann::json>(nullptr);
            if (!converted) return std::nullopt;
            result[*name] = std::move(*converted);
        }
        return result;
    }

    const JSCConversionLimits& limits_;
    GObjectPtr<JSCValue> kindOf_;
    std::size_t count_ = 0;
};

}  // namespace

std::optional<nlohmann::json> jsonFromJSCValue(JSCValue* value, const JSCConversionLimits& limits) {
    if (!value) return std::nullopt;
    Converter converter(value, limits);
    auto result = converter.convert(value, 0);
    // Nothing above may leave an exception pending in the shared context.
    jsc_context_clear_exception(jsc_value_get_context(value));
    return result;
}

}  // namespace quillora::gtk

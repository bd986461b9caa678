#include "JSCValueConversion.h"

#include <algorithm>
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

constexpr const char* kLengthOfScript = "(function (s) { return s.length; })";
constexpr const char* kSliceScript = "(function (s, a, b) { return s.substring(a, b); })";
constexpr const char* kWellFormedScript =
    "(function (s) {"
    "  return typeof s.isWellFormed === 'function' ? s.isWellFormed() : !/\\p{Cs}/u.test(s);"
    "})";

GObjectPtr<JSCValue> evaluateIn(JSCValue* value, const char* script) {
    return GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(jsc_value_get_context(value), script, -1));
}

std::optional<std::string> utf8Of(JSCValue* value) {
    g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The one copy out of JSC's buffer; the caller moves it from here on.
    std::string text(data ? data : "", size);
    // GLib's validators refuse NUL, which a page's string may hold.
    if (!isValidUTF8(text)) return std::nullopt;
    return text;
}

// A page's string read in slices through the value's own context.
class JSCPageString final : public PageString {
  public:
    JSCPageString(GObjectPtr<JSCValue> value, std::size_t length)
        : value_(std::move(value)), length_(length) {}

    std::size_t length() const override { return length_; }

    std::optional<std::string> slice(std::size_t offset, std::size_t count) override {
        if (offset > length_ || count > length_ - offset) return std::nullopt;
        if (offset == 0 && count == length_) return read(value_.get());
        if (!slice_) slice_ = evaluateIn(value_.get(), kSliceScript);
        if (!slice_) return std::nullopt;
        g_autoptr(JSCValue) part = jsc_value_function_call(
            slice_.get(), JSC_TYPE_VALUE, value_.get(), G_TYPE_DOUBLE, static_cast<double>(offset),
            G_TYPE_DOUBLE, static_cast<double>(offset + count), G_TYPE_NONE);
        if (!part || !jsc_value_is_string(part)) return clear(std::nullopt);
        // jsc_value_to_string costs a fraction of the bytes variant, which
        // reserves three bytes a unit, but stops at a NUL: its answer is
        // taken only when it is plain ASCII of the slice's full length.
        GCharPtr text(jsc_value_to_string(part));
        if (text) {
            const std::string_view ascii(text.get());
            if (ascii.size() == count &&
                std::all_of(ascii.begin(), ascii.end(), [](unsigned char c) { return c != 0 && c < 0x80; }))
                return clear(std::optional<std::string>(ascii));
        }
        return read(part);
    }

    bool isWellFormed() override {
        auto check = evaluateIn(value_.get(), kWellFormedScript);
        if (!check) return false;
        g_autoptr(JSCValue) answer =
            jsc_value_function_call(check.get(), JSC_TYPE_VALUE, value_.get(), G_TYPE_NONE);
        const bool wellFormed = answer && jsc_value_is_boolean(answer) && jsc_value_to_boolean(answer);
        return clear(wellFormed);
    }

  private:
    std::optional<std::string> read(JSCValue* value) { return clear(utf8Of(value)); }

    // Nothing may leave an exception pending in the shared context.
    template <typename T>
    T clear(T result) {
        jsc_context_clear_exception(jsc_value_get_context(value_.get()));
        return result;
    }

    GObjectPtr<JSCValue> value_;
    const std::size_t length_;
    GObjectPtr<JSCValue> slice_;
};

class Converter {
  public:
    Converter(JSCValue* root, const JSCConversionLimits& limits,
              std::map<std::string, std::shared_ptr<PageString>>* largeStrings)
        : limits_(limits), largeStrings_(largeStrings) {
        kindOf_ = evaluateIn(root, kKindOfScript);
        if (largeStrings_) lengthOf_ = evaluateIn(root, kLengthOfScript);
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
        auto text = utf8Of(value);
        if (!text) return std::nullopt;
        return nlohmann::json(std::move(*text));
    }

    // The length of a top-level string member when it is to be read later.
    std::optional<std::size_t> largeLength(JSCValue* member, std::size_t depth) {
        if (!largeStrings_ || depth != 1 || !lengthOf_ || !jsc_value_is_string(member))
            return std::nullopt;
        g_autoptr(JSCValue) length =
            jsc_value_function_call(lengthOf_.get(), JSC_TYPE_VALUE, member, G_TYPE_NONE);
        if (!length || !jsc_value_is_number(length)) return std::nullopt;
        const double units = jsc_value_to_double(length);
        if (!(units >= static_cast<double>(limits_.largeStringLength))) return std::nullopt;
        return static_cast<std::size_t>(units);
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
            if (auto length = member ? largeLength(member, depth) : std::nullopt) {
                (*largeStrings_)[*name] =
                    std::make_shared<JSCPageString>(GObjectPtr<JSCValue>::retain(member), *length);
                continue;
            }
            auto converted =
                member ? convert(member, depth) : std::optional<nlohmann::json>(nullptr);
            if (!converted) return std::nullopt;
            result[*name] = std::move(*converted);
        }
        return result;
    }

    const JSCConversionLimits& limits_;
    std::map<std::string, std::shared_ptr<PageString>>* largeStrings_;
    GObjectPtr<JSCValue> kindOf_;
    GObjectPtr<JSCValue> lengthOf_;
    std::size_t count_ = 0;
};

}  // namespace

std::optional<nlohmann::json> jsonFromJSCValue(
    JSCValue* value, const JSCConversionLimits& limits,
    std::map<std::string, std::shared_ptr<PageString>>* largeStrings) {
    if (!value) return std::nullopt;
    // Handed over only with a message that converted whole.
    std::map<std::string, std::shared_ptr<PageString>> found;
    Converter converter(value, limits, largeStrings ? &found : nullptr);
    auto result = converter.convert(value, 0);
    if (result && largeStrings) *largeStrings = std::move(found);
    // Nothing above may leave an exception pending in the shared context.
    jsc_context_clear_exception(jsc_value_get_context(value));
    return result;
}

}  // namespace quillora::gtk

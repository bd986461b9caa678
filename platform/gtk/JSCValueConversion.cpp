#include "JSCValueConversion.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "GLibPtr.h"
#include "quillora/platform/UTF8.h"

namespace quillora::gtk {

namespace {

// Asks the value's own context whether it is a plain object: the GLib API
// cannot tell one from a Date or an array.
constexpr const char* kIsPlainObjectScript =
    "(function (v) {"
    "  if (Array.isArray(v)) return false;"
    "  const p = Object.getPrototypeOf(v);"
    "  return p === Object.prototype || p === null;"
    "})";

constexpr const char* kLengthOfScript = "(function (s) { return s.length; })";
// A surrogate without its pair becomes U+FFFD here: the UTF-8 conversion of
// the GLib API would stop at it and drop the rest without a word.
constexpr const char* kWellFormedScript = "(function (s) { return s.toWellFormed(); })";
constexpr const char* kSliceScript =
    "(function (s, a, b) { return s.substring(a, b).toWellFormed(); })";

GObjectPtr<JSCValue> evaluateIn(JSCValue* value, const char* script) {
    return GObjectPtr<JSCValue>::adopt(
        jsc_context_evaluate(jsc_value_get_context(value), script, -1));
}

GObjectPtr<JSCValue> call(JSCValue* function, JSCValue* argument) {
    if (!function) return {};
    return GObjectPtr<JSCValue>::adopt(
        jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE));
}

// The UTF-8 bytes of a well-formed string value.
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

nlohmann::json number(double number) {
    if (!std::isfinite(number)) return nullptr;
    // [-2^63, 2^63): both bounds are exact doubles.
    constexpr double limit = 9223372036854775808.0;
    if (std::trunc(number) == number && number >= -limit && number < limit) {
        return static_cast<std::int64_t>(number);
    }
    return number;
}

// A page's string read in slices through the value's own context.
class JSCPageString final : public PageString {
  public:
    JSCPageString(GObjectPtr<JSCValue> value, std::size_t length)
        : value_(std::move(value)), length_(length) {}

    std::size_t length() const override { return length_; }

    std::optional<std::string> slice(std::size_t offset, std::size_t count) override {
        if (offset > length_ || count > length_ - offset) return std::nullopt;
        if (!slice_) slice_ = evaluateIn(value_.get(), kSliceScript);
        if (!slice_) return clear(std::nullopt);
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
                std::all_of(ascii.begin(), ascii.end(),
                            [](unsigned char c) { return c != 0 && c < 0x80; }))
                return clear(std::optional<std::string>(ascii));
        }
        return clear(utf8Of(part));
    }

  private:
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

class JSCMessageBody final : public MessageBody {
  public:
    JSCMessageBody(JSCValue* value, const JSCConversionLimits& limits)
        : value_(GObjectPtr<JSCValue>::retain(value)), limits_(limits) {}

    bool isObject() override {
        if (!isObject_) isObject_ = checkIsObject();
        return *isObject_;
    }

    std::optional<PageMember> member(std::string_view key) override {
        if (!isObject()) return std::nullopt;
        auto result = read(key);
        jsc_context_clear_exception(jsc_value_get_context(value_.get()));
        return result;
    }

  private:
    bool checkIsObject() {
        JSCValue* value = value_.get();
        if (!jsc_value_is_object(value) || jsc_value_is_function(value) ||
            jsc_value_is_array_buffer(value) || jsc_value_is_typed_array(value))
            return false;
        auto plain = call(evaluateIn(value, kIsPlainObjectScript).get(), value);
        jsc_context_clear_exception(jsc_value_get_context(value));
        return plain && jsc_value_is_boolean(plain.get()) && jsc_value_to_boolean(plain.get());
    }

    std::optional<PageMember> read(std::string_view key) {
        const std::string name(key);
        g_autoptr(JSCValue) member = jsc_value_object_get_property(value_.get(), name.c_str());
        if (!member || jsc_value_is_undefined(member)) return std::nullopt;
        if (jsc_value_is_null(member)) return PageMember{nlohmann::json(nullptr), nullptr};
        if (jsc_value_is_boolean(member))
            return PageMember{nlohmann::json(static_cast<bool>(jsc_value_to_boolean(member))),
                              nullptr};
        if (jsc_value_is_number(member))
            return PageMember{number(jsc_value_to_double(member)), nullptr};
        if (!jsc_value_is_string(member)) return PageMember{};

        auto length = call(function(lengthOf_, kLengthOfScript), member);
        if (!length || !jsc_value_is_number(length.get())) return PageMember{};
        const double units = jsc_value_to_double(length.get());
        if (units >= static_cast<double>(limits_.largeStringLength)) {
            return PageMember{std::nullopt,
                              std::make_shared<JSCPageString>(GObjectPtr<JSCValue>::retain(member),
                                                              static_cast<std::size_t>(units))};
        }
        auto wellFormed = call(function(wellFormed_, kWellFormedScript), member);
        if (!wellFormed || !jsc_value_is_string(wellFormed.get())) return PageMember{};
        auto text = utf8Of(wellFormed.get());
        if (!text) return PageMember{};
        return PageMember{nlohmann::json(std::move(*text)), nullptr};
    }

    JSCValue* function(GObjectPtr<JSCValue>& cached, const char* script) {
        if (!cached) cached = evaluateIn(value_.get(), script);
        return cached.get();
    }

    GObjectPtr<JSCValue> value_;
    const JSCConversionLimits limits_;
    std::optional<bool> isObject_;
    GObjectPtr<JSCValue> lengthOf_;
    GObjectPtr<JSCValue> wellFormed_;
};

}  // namespace

std::shared_ptr<MessageBody> messageBodyFromJSCValue(JSCValue* value,
                                                     const JSCConversionLimits& limits) {
    if (!value) return MessageBody::fromJSON(nullptr);
    return std::make_shared<JSCMessageBody>(value, limits);
}

}  // namespace quillora::gtk

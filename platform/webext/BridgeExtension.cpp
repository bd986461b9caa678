// Runs inside the web process. Gives the bridge's isolated world one native
// function, so that a large Base64 text never has to cross WebKit's script
// message bridge: the text is checked and decoded here, in slices, into sealed
// memory whose descriptor goes to the panel in a small user message. The panel
// believes nothing of this that it can check itself: it reads the envelope as a
// message of the page, and checks the descriptor.

#include <gio/gunixfdlist.h>
#include <webkit/webkit-web-process-extension.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "GLibPtr.h"
#include "quillora/platform/Base64.h"
#include "quillora/platform/LargeTransfer.h"
#include "quillora/platform/SealedMemory.h"

#ifdef QUILLORA_BRIDGE_EXTENSION_TEST_FAULTS
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using namespace quillora;

// Characters read per slice: a multiple of four, so that only the last slice
// may end in padding.
constexpr std::size_t kSliceCharacters = std::size_t{1} << 20;
// Progress is sent at most this often (microseconds).
constexpr gint64 kProgressInterval = 50 * 1000;

WebKitWebProcessExtension* gExtension = nullptr;

#ifdef QUILLORA_BRIDGE_EXTENSION_TEST_FAULTS
// Built only into the tests' copy of the extension: a web process that lies.
std::string_view testFault() {
    const char* fault = std::getenv("QUILLORA_TEST_TRANSFER_FAULT");
    return fault ? fault : "";
}
#endif

// Reads a page string in slices through functions of this world, whose
// prototypes the page cannot reach: TextEncoder.encodeInto writes each slice
// straight into a byte array of ours.
class TextSlices {
  public:
    TextSlices(JSCContext* context, JSCValue* text) : context_(context), text_(text) {
        length_.reset(jsc_context_evaluate(context, "(s) => s.length", -1));
        // -1 unless every character of the slice was read as one byte (ASCII).
        encodeInto_.reset(jsc_context_evaluate(
            context,
            "(() => { const e = new TextEncoder();"
            " return (s, a, b, u) => { const r = e.encodeInto(s.substring(a, b), u);"
            " return r.read === b - a && r.written === b - a ? r.written : -1; }; })()",
            -1));
    }

    std::size_t length() {
        if (!length_) return 0;
        auto n = GObjectPtr<JSCValue>::adopt(
            jsc_value_function_call(length_.get(), JSC_TYPE_VALUE, text_, G_TYPE_NONE));
        return n && jsc_value_is_number(n.get())
                   ? static_cast<std::size_t>(jsc_value_to_double(n.get()))
                   : 0;
    }

    // The characters [offset, offset + count) as ASCII bytes; none when any of
    // them is not ASCII (no Base64 text holds such a character).
    std::optional<std::string_view> read(std::size_t offset, std::size_t count) {
        if (!encodeInto_) return std::nullopt;
        if (!scratch_ || scratchSize_ < count) {
            scratch_.reset(jsc_value_new_typed_array(context_, JSC_TYPED_ARRAY_UINT8, count));
            scratchSize_ = count;
        }
        auto written = GObjectPtr<JSCValue>::adopt(jsc_value_function_call(
            encodeInto_.get(), JSC_TYPE_VALUE, text_, G_TYPE_DOUBLE, static_cast<double>(offset),
            G_TYPE_DOUBLE, static_cast<double>(offset + count), JSC_TYPE_VALUE, scratch_.get(),
            G_TYPE_NONE));
        if (!written || !jsc_value_is_number(written.get()) ||
            jsc_value_to_double(written.get()) != static_cast<double>(count))
            return std::nullopt;
        gsize size = 0;
        const auto* data =
            static_cast<const char*>(jsc_value_typed_array_get_data(scratch_.get(), &size));
        if (!data || size < count) return std::nullopt;
        return std::string_view(data, count);
    }

  private:
    JSCContext* context_;
    JSCValue* text_;
    GObjectPtr<JSCValue> length_;
    GObjectPtr<JSCValue> encodeInto_;
    GObjectPtr<JSCValue> scratch_;
    std::size_t scratchSize_ = 0;
};

void sendToView(WebKitWebPage* page, WebKitUserMessage* message) {
    // The view answers nothing; a view that is gone drops the message.
    webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

struct Transfer {
    WebKitWebPage* page;
    const char* envelopeJson;
};

void sendProgress(const Transfer& transfer, std::uint64_t decoded, std::uint64_t total) {
    sendToView(transfer.page, webkit_user_message_new(kLargeTransferProgressMessage,
                                                      g_variant_new("(stt)", transfer.envelopeJson,
                                                                    static_cast<guint64>(decoded),
                                                                    static_cast<guint64>(total))));
}

struct Decoded {
    LargeTransferStatus status = LargeTransferStatus::failed;
    std::uint64_t size = 0;
    FileDescriptor memory;
};

Decoded decode(const Transfer& transfer, JSCContext* context, JSCValue* text) {
    TextSlices slices(context, text);
    const std::size_t characters = slices.length();
    if (characters % 4 != 0) return {LargeTransferStatus::invalidText};
    std::string error;
    auto writer = SealedMemoryWriter::create("quillora-transfer", error);
    if (!writer) {
        g_warning("large transfer: %s", error.c_str());
        return {};
    }
    std::uint64_t total = characters / 4 * 3;
    if (characters > 0) {
        // Padding only ever closes the text: the total is known before decoding.
        const auto tail = slices.read(characters - 4, 4);
        if (!tail) return {LargeTransferStatus::invalidText};
        total -= static_cast<std::uint64_t>(std::count(tail->begin(), tail->end(), '='));
    }
    sendProgress(transfer, 0, total);
    gint64 lastReport = g_get_monotonic_time();
    std::string decoded;
    for (std::size_t offset = 0; offset < characters; offset += kSliceCharacters) {
        const std::size_t count = std::min(kSliceCharacters, characters - offset);
        const bool last = offset + count == characters;
        auto slice = slices.read(offset, count);
        if (!slice) return {LargeTransferStatus::invalidText};
        decoded.resize(count / 4 * 3);
        auto size = base64DecodeInto(
            *slice, {reinterpret_cast<std::uint8_t*>(decoded.data()), decoded.size()});
        // Padding may only close the text.
        if (!size || (!last && *size != decoded.size())) return {LargeTransferStatus::invalidText};
        if (!writer->append({reinterpret_cast<const std::uint8_t*>(decoded.data()), *size})) {
            g_warning("large transfer: no memory for %zu more bytes", *size);
            return {};
        }
        // Often enough for a bar that moves, rarely enough to cost nothing.
        const gint64 now = g_get_monotonic_time();
        if (now - lastReport >= kProgressInterval) {
            lastReport = now;
            sendProgress(transfer, writer->size(), total);
        }
#ifdef QUILLORA_BRIDGE_EXTENSION_TEST_FAULTS
        if (testFault() == "kill-mid-read" && offset >= characters / 2) raise(SIGKILL);
        if (testFault() == "slow-read") g_usleep(100 * 1000);
#endif
    }
    const std::uint64_t size = writer->size();
#ifdef QUILLORA_BRIDGE_EXTENSION_TEST_FAULTS
    if (testFault() == "unsealed") {
        // An unsealed memory file in place of the sealed one.
        return {LargeTransferStatus::decoded, size,
                FileDescriptor(memfd_create("quillora-unsealed", MFD_CLOEXEC))};
    }
#endif
    auto memory = writer->seal(error);
    if (!memory) {
        g_warning("large transfer: %s", error.c_str());
        return {};
    }
#ifdef QUILLORA_BRIDGE_EXTENSION_TEST_FAULTS
    if (testFault() == "wrong-size")
        return {LargeTransferStatus::decoded, size + 1, std::move(*memory)};
    if (testFault() == "no-descriptor") return {LargeTransferStatus::decoded, size, {}};
#endif
    return {LargeTransferStatus::decoded, size, std::move(*memory)};
}

struct FunctionData {
    guint64 pageId;
};

// quilloraTransfer(envelopeJson, text): the envelope is the message without its
// text. Returns nothing: the page learns the outcome from the panel's answer.
void transferFunction(JSCValue* envelope, JSCValue* text, gpointer data) {
    auto* function = static_cast<FunctionData*>(data);
    WebKitWebPage* page = webkit_web_process_extension_get_page(gExtension, function->pageId);
    if (!page || !envelope || !jsc_value_is_string(envelope) || !text) return;
    JSCContext* context = jsc_value_get_context(text);
    g_autofree char* envelopeJson = jsc_value_to_string(envelope);
    const Transfer transfer{page, envelopeJson};
    Decoded decoded = jsc_value_is_string(text) ? decode(transfer, context, text)
                                                : Decoded{LargeTransferStatus::invalidText};
    jsc_context_clear_exception(context);

    GVariant* parameters =
        g_variant_new("(sut)", envelopeJson, static_cast<guint32>(decoded.status),
                      static_cast<guint64>(decoded.size));
    if (decoded.memory) {
        const int fd = decoded.memory.release();
        auto descriptors =
            GObjectPtr<GUnixFDList>::adopt(g_unix_fd_list_new_from_array(&fd, 1));  // takes fd
        sendToView(page, webkit_user_message_new_with_fd_list(kLargeTransferMessage, parameters,
                                                              descriptors.get()));
    } else {
        sendToView(page, webkit_user_message_new(kLargeTransferMessage, parameters));
    }
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
    // Only the top frame carries the relay, so only it gets the function.
    if (!webkit_frame_is_main_frame(frame)) return;
    auto context =
        GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    auto* data = new FunctionData{webkit_web_page_get_id(page)};
    auto function = GObjectPtr<JSCValue>::adopt(jsc_value_new_function(
        context.get(), kLargeTransferFunction, G_CALLBACK(transferFunction), data,
        [](gpointer p) { delete static_cast<FunctionData*>(p); }, G_TYPE_NONE, 2, JSC_TYPE_VALUE,
        JSC_TYPE_VALUE));
    jsc_context_set_value(context.get(), kLargeTransferFunction, function.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, const GVariant* userData) {
    const char* worldName = nullptr;
    if (!userData || !g_variant_is_of_type(const_cast<GVariant*>(userData), G_VARIANT_TYPE("(s)")))
        return;
    g_variant_get(const_cast<GVariant*>(userData), "(&s)", &worldName);
    gExtension = extension;
    // The world lives as long as the process.
    WebKitScriptWorld* world = webkit_script_world_new_with_name(worldName);
    g_signal_connect(world, "window-object-cleared", G_CALLBACK(onWindowObjectCleared), nullptr);
}

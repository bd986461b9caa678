// Runs inside the web process. Gives the bridge's isolated world one native
// function, so that a large Base64 text never has to cross WebKit's script
// message bridge: the text is checked and decoded here, in slices, into sealed
// memory whose descriptor goes to the panel in a small user message. The panel
// believes nothing of this that it can check itself: it reads the envelope as a
// message of the page, and checks the descriptor.

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit/webkit-web-process-extension.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "GLibPtr.h"
#include "TransferFaults.h"
#include "quillora/platform/Base64.h"
#include "quillora/platform/LargeTransfer.h"
#include "quillora/platform/SealedMemory.h"
#include "quillora/platform/Sizes.h"
#include "quillora/platform/TransferPipe.h"

namespace {

using namespace quillora;

// Characters read per slice: a multiple of four, so that only the last slice
// may end in padding.
constexpr std::size_t kSliceCharacters = kMebibyte;
// Progress is sent at most this often (microseconds).
constexpr gint64 kProgressInterval = 50 * 1000;

WebKitWebProcessExtension* gExtension = nullptr;
// The last transfer's id in this process.
guint64 gLastTransfer = 0;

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
    guint64 id;
};

void sendForgedProgress(WebKitWebPage* page, const char* envelopeJson,
                        const webext::ForgedProgress& forged) {
    sendToView(page,
               webkit_user_message_new(kLargeTransferProgressMessage,
                                       g_variant_new("(sttt)", envelopeJson, forged.transferId,
                                                     forged.decoded, forged.total)));
}

void sendProgress(const Transfer& transfer, std::uint64_t decoded, std::uint64_t total) {
    sendToView(transfer.page,
               webkit_user_message_new(
                   kLargeTransferProgressMessage,
                   g_variant_new("(sttt)", transfer.envelopeJson, transfer.id,
                                 static_cast<guint64>(decoded), static_cast<guint64>(total))));
    if (const auto forged = webext::progressAfterProgress(transfer.id))
        sendForgedProgress(transfer.page, transfer.envelopeJson, *forged);
}

struct Decoded {
    LargeTransferStatus status = LargeTransferStatus::failed;
    std::uint64_t size = 0;
    FileDescriptor memory;
};

Decoded decode(const Transfer& transfer, JSCContext* context, JSCValue* text) {
    TextSlices slices(context, text);
    const std::size_t characters = slices.length();
    std::uint64_t total = characters / 4 * 3;
    std::optional<std::string_view> tail;
    if (characters % 4 == 0 && characters > 0) {
        // Padding only ever closes the text: the total is known before decoding.
        tail = slices.read(characters - 4, 4);
        if (tail) total -= static_cast<std::uint64_t>(std::count(tail->begin(), tail->end(), '='));
    }
    // The transfer's first word, whatever comes of it.
    sendProgress(transfer, 0, total);
    if (characters % 4 != 0 || (characters > 0 && !tail)) return {LargeTransferStatus::invalidText};
    auto writer = SealedMemoryWriter::create("quillora-transfer");
    if (!writer) {
        g_warning("large transfer: %s", writer.error().message.c_str());
        return {};
    }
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
        if (auto appended =
                writer->append({reinterpret_cast<const std::uint8_t*>(decoded.data()), *size});
            !appended) {
            g_warning("large transfer: %s", appended.error().message.c_str());
            return {};
        }
        // Often enough for a bar that moves, rarely enough to cost nothing.
        const gint64 now = g_get_monotonic_time();
        if (now - lastReport >= kProgressInterval) {
            lastReport = now;
            sendProgress(transfer, writer->size(), total);
        }
        webext::afterSliceDecoded(offset, characters);
    }
    std::uint64_t size = writer->size();
    auto memory = writer->seal();
    if (!memory) {
        g_warning("large transfer: %s", memory.error().message.c_str());
        return {};
    }
    webext::beforeDecodedSent(size, *memory);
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
    const Transfer transfer{page, envelopeJson, ++gLastTransfer};
    Decoded decoded;
    if (jsc_value_is_string(text)) {
        decoded = decode(transfer, context, text);
    } else {
        sendProgress(transfer, 0, 0);
        decoded.status = LargeTransferStatus::invalidText;
    }
    jsc_context_clear_exception(context);

    GVariant* parameters =
        g_variant_new("(stut)", envelopeJson, transfer.id, static_cast<guint32>(decoded.status),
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
    if (const auto forged = webext::progressAfterEnd(transfer.id, decoded.size))
        sendForgedProgress(page, envelopeJson, *forged);
}

// --- Media handed over as bytes --------------------------------------------
//
// The relay opens a transfer from its world (it checks the document and picks
// the members, as for every message); the page world's shim then writes the
// bytes from the page's own buffers into the transfer's pipe, never blocking:
// a write takes what fits, and the shim waits for room before the next.

struct PipeTransfer {
    guint64 pageId;
    TransferPipeWriter writer;
    SourceId watch;
    GObjectPtr<JSCValue> onWritable;
    // Watches for the panel closing its end, also while the page's source
    // gives nothing (a stream that stopped): the pipe goes then, not with
    // the document.
    SourceId closedWatch;
};

// Open transfers of this process, by id.
std::map<guint64, std::unique_ptr<PipeTransfer>>& pipeTransfers() {
    static std::map<guint64, std::unique_ptr<PipeTransfer>> transfers;
    return transfers;
}

PipeTransfer* pipeTransfer(guint64 pageId, double id) {
    if (!(id >= 1)) return nullptr;
    auto& transfers = pipeTransfers();
    auto found = transfers.find(static_cast<guint64>(id));
    if (found == transfers.end() || found->second->pageId != pageId) return nullptr;
    return found->second.get();
}

void closeTransfer(guint64 id) {
    auto& transfers = pipeTransfers();
    auto found = transfers.find(id);
    if (found == transfers.end()) return;
    auto transfer = std::move(found->second);
    transfers.erase(found);
    transfer->watch.reset();
    transfer->closedWatch.reset();
    // Abandoned unless it was finished: the panel then fails it.
    transfer->writer.abandon();
    if (transfer->onWritable) {
        auto callback = std::move(transfer->onWritable);
        g_autoptr(JSCValue) ignored =
            jsc_value_function_call(callback.get(), G_TYPE_BOOLEAN, FALSE, G_TYPE_NONE);
    }
}

// A new document in the page's top frame: the old one's transfers end unfinished.
void abandonTransfersOf(guint64 pageId) {
    std::vector<guint64> ids;
    for (const auto& [id, transfer] : pipeTransfers())
        if (transfer->pageId == pageId) ids.push_back(id);
    for (auto id : ids) closeTransfer(id);
}

gboolean onPipeClosedByPanel(gint, GIOCondition, gpointer data) {
    const guint64 id = GPOINTER_TO_SIZE(data);
    auto found = pipeTransfers().find(id);
    if (found == pipeTransfers().end()) return G_SOURCE_REMOVE;
    (void)found->second->closedWatch.release();  // it ends itself
    closeTransfer(id);
    return G_SOURCE_REMOVE;
}

// quilloraOpenTransfer(envelopeJson, statedSize or -1) in the relay's world:
// the transfer's id, or 0 when none could be opened.
double openTransferFunction(JSCValue* envelope, double size, gpointer data) {
    auto* function = static_cast<FunctionData*>(data);
    WebKitWebPage* page = webkit_web_process_extension_get_page(gExtension, function->pageId);
    if (!page || !envelope || !jsc_value_is_string(envelope)) return 0;
    auto pipe = TransferPipeWriter::create();
    if (!pipe) return 0;
    const guint64 id = ++gLastTransfer;
    g_autofree char* envelopeJson = jsc_value_to_string(envelope);
    const guint64 stated =
        size >= 0 && size <= 9007199254740991.0 ? static_cast<guint64>(size) : kTransferSizeUnknown;
    const int fd = pipe->readEnd.release();
    auto descriptors =
        GObjectPtr<GUnixFDList>::adopt(g_unix_fd_list_new_from_array(&fd, 1));  // takes fd
    sendToView(page, webkit_user_message_new_with_fd_list(
                         kTransferOpenMessage, g_variant_new("(stt)", envelopeJson, id, stated),
                         descriptors.get()));
    auto transfer =
        std::make_unique<PipeTransfer>(PipeTransfer{function->pageId, std::move(pipe->writer)});
    // A write end reports an error once the read end has closed.
    transfer->closedWatch =
        SourceId(g_unix_fd_add(transfer->writer.fd(), G_IO_ERR, onPipeClosedByPanel,
                               GSIZE_TO_POINTER(static_cast<gsize>(id))));
    pipeTransfers().emplace(id, std::move(transfer));
    return static_cast<double>(id);
}

// write(id, uint8Array, offset): bytes taken from the array at `offset` (0 when
// the pipe is full), or -1 when the transfer is over (the panel refused or
// ended it).
double writeFunction(double id, JSCValue* bytes, double offset, gpointer data) {
    auto* transfer = pipeTransfer(static_cast<FunctionData*>(data)->pageId, id);
    if (!transfer || !bytes || !jsc_value_is_typed_array(bytes) ||
        jsc_value_typed_array_get_type(bytes) != JSC_TYPED_ARRAY_UINT8)
        return -1;
    gsize length = 0;
    const auto* start =
        static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(bytes, &length));
    if (!(offset >= 0) || offset > static_cast<double>(length)) return -1;
    const auto from = static_cast<std::size_t>(offset);
    if (from == length) return 0;
    const auto taken = transfer->writer.write({start + from, length - from});
    if (!taken) {
        closeTransfer(static_cast<guint64>(id));
        return -1;
    }
    return static_cast<double>(*taken);
}

// finish(id): 1 once the end was written, 0 while there is no room for it,
// -1 when the transfer is over.
double finishFunction(double id, gpointer data) {
    auto* transfer = pipeTransfer(static_cast<FunctionData*>(data)->pageId, id);
    if (!transfer) return -1;
    const auto finished = transfer->writer.finish();
    if (!finished || *finished) closeTransfer(static_cast<guint64>(id));
    return !finished ? -1 : *finished ? 1 : 0;
}

// abandon(id): the page gave up (its stream failed, or it aborted).
void abandonFunction(double id, gpointer data) {
    if (pipeTransfer(static_cast<FunctionData*>(data)->pageId, id))
        closeTransfer(static_cast<guint64>(id));
}

gboolean onPipeWritable(gint, GIOCondition, gpointer data) {
    const guint64 id = GPOINTER_TO_SIZE(data);
    auto& transfers = pipeTransfers();
    auto found = transfers.find(id);
    if (found == transfers.end()) return G_SOURCE_REMOVE;
    auto& transfer = *found->second;
    // The watch ends itself.
    (void)transfer.watch.release();
    if (auto callback = std::move(transfer.onWritable)) {
        g_autoptr(JSCValue) ignored =
            jsc_value_function_call(callback.get(), G_TYPE_BOOLEAN, TRUE, G_TYPE_NONE);
    }
    return G_SOURCE_REMOVE;
}

// wait(id, callback): calls back once the pipe has room again (or the
// transfer is over), on this thread's main loop: the page's thread runs on.
void waitFunction(double id, JSCValue* callback, gpointer data) {
    auto* transfer = pipeTransfer(static_cast<FunctionData*>(data)->pageId, id);
    if (!callback || !jsc_value_is_function(callback)) return;
    if (!transfer) {
        g_autoptr(JSCValue) ignored =
            jsc_value_function_call(callback, G_TYPE_BOOLEAN, FALSE, G_TYPE_NONE);
        return;
    }
    transfer->onWritable = GObjectPtr<JSCValue>::retain(callback);
    if (!transfer->watch) {
        transfer->watch = SourceId(
            g_unix_fd_add(transfer->writer.fd(), static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR),
                          onPipeWritable, GSIZE_TO_POINTER(static_cast<gsize>(id))));
    }
}

// A function of `context` whose data is the page's id.
GObjectPtr<JSCValue> pageFunction(JSCContext* context, const char* name, guint64 pageId,
                                  GCallback callback, GType result, guint count, GType first,
                                  GType second = G_TYPE_NONE, GType third = G_TYPE_NONE) {
    const GType types[] = {first, second, third};
    auto* data = new FunctionData{pageId};
    auto destroy = [](gpointer p) { delete static_cast<FunctionData*>(p); };
    switch (count) {
        case 1:
            return GObjectPtr<JSCValue>::adopt(jsc_value_new_function(
                context, name, callback, data, destroy, result, 1, types[0]));
        case 2:
            return GObjectPtr<JSCValue>::adopt(jsc_value_new_function(
                context, name, callback, data, destroy, result, 2, types[0], types[1]));
        default:
            return GObjectPtr<JSCValue>::adopt(jsc_value_new_function(
                context, name, callback, data, destroy, result, 3, types[0], types[1], types[2]));
    }
}

void onPageWorldCleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    const guint64 pageId = webkit_web_page_get_id(page);
    abandonTransfersOf(pageId);
    // The page world's shim takes this at document start, before any script
    // of the page runs, and removes it from the window.
    auto context = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context(frame));
    auto pipe = GObjectPtr<JSCValue>::adopt(jsc_value_new_object(context.get(), nullptr, nullptr));
    auto set = [&](const char* name, GObjectPtr<JSCValue> function) {
        jsc_value_object_set_property(pipe.get(), name, function.get());
    };
    set("write", pageFunction(context.get(), "write", pageId, G_CALLBACK(writeFunction),
                              G_TYPE_DOUBLE, 3, G_TYPE_DOUBLE, JSC_TYPE_VALUE, G_TYPE_DOUBLE));
    set("finish", pageFunction(context.get(), "finish", pageId, G_CALLBACK(finishFunction),
                               G_TYPE_DOUBLE, 1, G_TYPE_DOUBLE));
    set("wait", pageFunction(context.get(), "wait", pageId, G_CALLBACK(waitFunction), G_TYPE_NONE,
                             2, G_TYPE_DOUBLE, JSC_TYPE_VALUE));
    set("abandon", pageFunction(context.get(), "abandon", pageId, G_CALLBACK(abandonFunction),
                                G_TYPE_NONE, 1, G_TYPE_DOUBLE));
    jsc_context_set_value(context.get(), kTransferPipeObject, pipe.get());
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
    auto open = pageFunction(context.get(), kOpenTransferFunction, webkit_web_page_get_id(page),
                             G_CALLBACK(openTransferFunction), G_TYPE_DOUBLE, 2, JSC_TYPE_VALUE,
                             G_TYPE_DOUBLE);
    jsc_context_set_value(context.get(), kOpenTransferFunction, open.get());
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
    connect(world, "window-object-cleared", onWindowObjectCleared).release();
    connect(webkit_script_world_get_default(), "window-object-cleared", onPageWorldCleared)
        .release();
    // A pipe whose reader went (the panel refused or ended a transfer) is an
    // error for the write that finds it, not the end of the page's process.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        std::signal(SIGPIPE, SIG_IGN);
}

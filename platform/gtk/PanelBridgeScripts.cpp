#include "PanelBridgeScripts.h"

#include <nlohmann/json.hpp>

#include "quillora/platform/LargeTransfer.h"

namespace quillora::gtk {

namespace {

// [[eventName, channel, membersRead or null, largeTextMembers], ...] as a script
// literal. JSON strings are valid script string literals, so no name can break
// out of them.
std::string channelTable(const std::vector<BridgeChannel>& channels, std::string_view eventPrefix) {
    auto table = nlohmann::json::array();
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto& channel = channels[i];
        nlohmann::json members = nullptr;
        if (channel.membersRead) members = *channel.membersRead;
        nlohmann::json large = nlohmann::json::object();
        for (const auto& [type, member] : channel.largeTextMembers) large[type] = member;
        table.push_back(
            {std::string(eventPrefix) + ":" + std::to_string(i), channel.name, members, large});
    }
    return table.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Runs before any script of the page. What it captures here the page cannot
// replace later; window.webkit is fixed so the page keeps the one bridge. The
// relay marks an event it takes by cancelling it; the answer comes back as an
// event of the same name with ":settled" appended. A large text goes over first
// as a Text node's data, in an event of the name with ":text" appended: the
// relay's world then shares the string's storage, where the envelope's detail
// is cloned into it.
constexpr std::string_view kShimBody = R"JS(
  const apply = Reflect.apply;
  const assign = Object.assign;
  const isArray = Array.isArray;
  const hasOwnProperty = Object.prototype.hasOwnProperty;
  const Mouse = MouseEvent;
  const TextNode = Text;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const detailOf = Reflect.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get;
  const Custom = CustomEvent;
  const NativePromise = Promise;
  const Failure = DOMException;
  const ArgumentError = TypeError;
  const freeze = Object.freeze;
  const create = Object.create;
  const target = document;
  const handlers = create(null);
  const largeText = (body, largeMembers) => {
    if (body === null || typeof body !== "object" || isArray(body)) return null;
    const type = body.type;
    if (typeof type !== "string" || !apply(hasOwnProperty, largeMembers, [type])) return null;
    const member = largeMembers[type];
    const text = body[member];
    return typeof text === "string" && text.length >= largeThreshold ? [member, text] : null;
  };
  for (const [eventName, channel, , largeMembers] of channels) {
    const waiting = create(null);
    let lastId = 0;
    apply(listen, target, [eventName + ":settled", (event) => {
      const reply = apply(detailOf, event, []);
      if (reply === null || typeof reply !== "object") return;
      const settle = waiting[reply.id];
      if (settle === undefined) return;
      delete waiting[reply.id];
      settle(reply.error);
    }, true]);
    const postMessage = function postMessage(body) {
      if (arguments.length < 1) {
        return new NativePromise((resolve, reject) => reject(new ArgumentError("Not enough arguments")));
      }
      const id = ++lastId;
      const promise = new NativePromise((resolve, reject) => {
        waiting[id] = (error) =>
          error === undefined ? resolve(undefined) : reject(new Failure(error.message, error.name));
      });
      let detail = { __proto__: null, id, body };
      const large = largeText(body, largeMembers);
      if (large !== null) {
        const rest = assign({}, body);
        rest[large[0]] = null;
        apply(dispatch, target, [new Mouse(eventName + ":text", { relatedTarget: new TextNode(large[1]) })]);
        detail = { __proto__: null, id, body: rest, large: large[0] };
      }
      const event = new Custom(eventName, { __proto__: null, cancelable: true, detail });
      // Not taken: a body that cannot be posted, whose promise never settles.
      if (apply(dispatch, target, [event])) delete waiting[id];
      return promise;
    };
    handlers[channel] = freeze({ postMessage });
  }
  try {
    Object.defineProperty(window, "webkit", {
      value: freeze({ messageHandlers: freeze(handlers) }),
      writable: false, configurable: false, enumerable: false,
    });
  } catch (e) {}
})();
)JS";

// Reading event.detail from this world clones it out of the page's world; a
// body that cannot be cloned (a function, a symbol, a DOM node...) reads as
// null, as WebKit's own bridge refuses the same bodies. With a table of the
// members read, only those pass on, and only as strings, numbers, booleans or
// null: a large value that nobody reads never leaves the page's process. A
// large text goes to the web process extension's function when there is one
// (with the rest of the message as JSON), and on with the message otherwise.
constexpr std::string_view kRelayBody = R"JS(
  const transfer = typeof window[transferName] === "function" ? window[transferName] : null;
  const stringify = JSON.stringify;
  const TextNode = Text;
  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const pick = (body, members) => {
    if (body === null || typeof body !== "object" || Array.isArray(body)) return undefined;
    const type = body.type;
    if (typeof type !== "string" || !hasOwn(members, type)) return undefined;
    const picked = { type };
    for (const key of members[type]) {
      if (!hasOwn(body, key)) continue;
      const value = body[key];
      const kind = typeof value;
      if (value === null || kind === "string" || kind === "number" || kind === "boolean")
        picked[key] = value;
    }
    return picked;
  };
  for (const [eventName, channel, members] of channels) {
    const handler = window.webkit.messageHandlers[channel];
    const answer = (id, error) =>
      document.dispatchEvent(new CustomEvent(eventName + ":settled", { detail: { id, error } }));
    let carried = null;
    document.addEventListener(eventName + ":text", (event) => {
      const node = event.relatedTarget;
      carried = node instanceof TextNode ? node.data : null;
    }, true);
    document.addEventListener(eventName, (event) => {
      const text = carried;
      carried = null;
      const envelope = event.detail;
      if (envelope === null || typeof envelope !== "object" || !("body" in envelope)) return;
      event.preventDefault();
      const id = envelope.id;
      let body = envelope.body;
      const large = typeof envelope.large === "string" ? envelope.large : null;
      let pass = window.top === window && location.origin === trustedOrigin;
      if (large !== null && (typeof text !== "string" || body === null || typeof body !== "object"))
        pass = false;
      if (pass && members) {
        body = pick(body, members);
        pass = body !== undefined;
      }
      if (!pass) {
        // Settles as for a message that was passed on and dropped there.
        setTimeout(() => answer(id), 0);
        return;
      }
      if (large !== null) {
        if (transfer !== null) {
          // As the channel reads strings: a surrogate without its pair is U+FFFD.
          for (const key of Object.keys(body)) {
            if (typeof body[key] === "string") body[key] = body[key].toWellFormed();
          }
          try {
            transfer(stringify({ channel, body }), text);
          } catch (error) {}
          answer(id);
          return;
        }
        body[large] = text;
      }
      let reply;
      try {
        reply = handler.postMessage(body);
      } catch (error) {
        reply = Promise.reject(error);
      }
      Promise.resolve(reply).then(() => answer(id), (error) =>
        answer(id, { name: String(error && error.name), message: String(error && error.message) }));
    }, true);
  }
})();
)JS";

}  // namespace

PanelBridgeScripts makePanelBridgeScripts(const std::vector<BridgeChannel>& channels,
                                          std::string_view trustedOrigin,
                                          std::string_view eventPrefix) {
    const std::string table = channelTable(channels, eventPrefix);
    const std::string origin = nlohmann::json(std::string(trustedOrigin))
                                   .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    PanelBridgeScripts scripts;
    const std::string threshold = std::to_string(kLargeTransferThreshold);
    scripts.pageWorldShim = "(() => {\n  \"use strict\";\n  const channels = " + table +
                            ";\n  const largeThreshold = " + threshold + ";" +
                            std::string(kShimBody);
    scripts.isolatedWorldRelay = "(() => {\n  \"use strict\";\n  const channels = " + table +
                                 ";\n  const trustedOrigin = " + origin +
                                 ";\n  const transferName = \"" + kLargeTransferFunction + "\";" +
                                 std::string(kRelayBody);
    return scripts;
}

}  // namespace quillora::gtk

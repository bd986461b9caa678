#include "PanelBridgeScripts.h"

#include <nlohmann/json.hpp>

namespace quillora::gtk {

namespace {

// [[eventName, channel, membersRead or null], ...] as a script literal. JSON
// strings are valid script string literals, so no name can break out of them.
std::string channelTable(const std::vector<BridgeChannel>& channels, std::string_view eventPrefix) {
    auto table = nlohmann::json::array();
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto& channel = channels[i];
        nlohmann::json members = nullptr;
        if (channel.membersRead) members = *channel.membersRead;
        table.push_back(
            {std::string(eventPrefix) + ":" + std::to_string(i), channel.name, members});
    }
    return table.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Runs before any script of the page. What it captures here the page cannot
// replace later; window.webkit is fixed so the page keeps the one bridge. The
// relay marks an event it takes by cancelling it; the answer comes back as an
// event of the same name with ":settled" appended.
constexpr std::string_view kShimBody = R"JS(
  const apply = Reflect.apply;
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
  for (const [eventName, channel] of channels) {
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
      const event = new Custom(eventName, {
        __proto__: null, cancelable: true, detail: { __proto__: null, id, body },
      });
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
// null: a large value that nobody reads never leaves the page's process.
constexpr std::string_view kRelayBody = R"JS(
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
    document.addEventListener(eventName, (event) => {
      const envelope = event.detail;
      if (envelope === null || typeof envelope !== "object" || !("body" in envelope)) return;
      event.preventDefault();
      const id = envelope.id;
      let body = envelope.body;
      let pass = window.top === window && location.origin === trustedOrigin;
      if (pass && members) {
        body = pick(body, members);
        pass = body !== undefined;
      }
      if (!pass) {
        // Settles as for a message that was passed on and dropped there.
        setTimeout(() => answer(id), 0);
        return;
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
    scripts.pageWorldShim =
        "(() => {\n  \"use strict\";\n  const channels = " + table + ";" + std::string(kShimBody);
    scripts.isolatedWorldRelay = "(() => {\n  \"use strict\";\n  const channels = " + table +
                                 ";\n  const trustedOrigin = " + origin + ";" +
                                 std::string(kRelayBody);
    return scripts;
}

}  // namespace quillora::gtk

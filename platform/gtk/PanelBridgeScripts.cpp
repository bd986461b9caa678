#include "PanelBridgeScripts.h"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "GLibPtr.h"

namespace quillora::gtk {

namespace {

// [[eventName, channel], ...] as a script literal. JSON strings are valid
// script string literals, so no name can break out of them.
std::string channelTable(const std::vector<std::string>& channels, std::string_view eventPrefix) {
    auto table = nlohmann::json::array();
    for (std::size_t i = 0; i < channels.size(); ++i) {
        table.push_back({std::string(eventPrefix) + ":" + std::to_string(i), channels[i]});
    }
    return table.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Runs before any script of the page. What it captures here the page cannot
// replace later; window.webkit is fixed so the page keeps the one bridge.
constexpr std::string_view kShimBody = R"JS(
  const apply = Reflect.apply;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const freeze = Object.freeze;
  const target = document;
  const handlers = Object.create(null);
  for (const [eventName, channel] of channels) {
    const postMessage = function postMessage(body) {
      apply(dispatch, target, [new Custom(eventName, { detail: { body } })]);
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
// body that cannot be cloned reads as null, which the envelope tells apart
// from a posted null. What WebKit would bend on its way to the handler (a Map
// becomes {}, a BigInt null, a typed array an object of indices, a lone
// surrogate an empty string) is refused here, where it can still be seen.
constexpr std::string_view kRelayBody = R"JS(
  const apply = Reflect.apply;
  const isArray = Array.isArray;
  const keys = Object.keys;
  const prototypeOf = Object.getPrototypeOf;
  const objectPrototype = Object.prototype;
  const isWellFormed = String.prototype.isWellFormed;
  const jsonLike = (root) => {
    let count = 0;
    const visit = (value, depth) => {
      if (++count > maxValues) return false;
      switch (typeof value) {
        case "string": return !isWellFormed || apply(isWellFormed, value, []);
        case "number": case "boolean": case "undefined": return true;
        case "object": break;
        default: return false;
      }
      if (value === null) return true;
      if (depth >= maxDepth) return false;
      if (isArray(value)) {
        const length = value.length;
        if (length > maxValues) return false;
        for (let i = 0; i < length; i++) if (!visit(value[i], depth + 1)) return false;
        return true;
      }
      const prototype = prototypeOf(value);
      if (prototype !== objectPrototype && prototype !== null) return false;
      for (const key of keys(value)) if (!visit(value[key], depth + 1)) return false;
      return true;
    };
    return visit(root, 0);
  };
  for (const [eventName, channel] of channels) {
    const handler = window.webkit.messageHandlers[channel];
    document.addEventListener(eventName, (event) => {
      if (window.top !== window || location.origin !== trustedOrigin) return;
      const envelope = event.detail;
      if (envelope === null || typeof envelope !== "object" || !("body" in envelope)) return;
      if (!jsonLike(envelope.body)) return;
      handler.postMessage(envelope.body);
    }, true);
  }
})();
)JS";

}  // namespace

PanelBridgeScripts makePanelBridgeScripts(const std::vector<std::string>& channels,
                                          std::string_view trustedOrigin,
                                          std::string_view eventPrefix,
                                          const JSCConversionLimits& limits) {
    const std::string table = channelTable(channels, eventPrefix);
    const std::string origin = nlohmann::json(std::string(trustedOrigin))
                                   .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    PanelBridgeScripts scripts;
    scripts.pageWorldShim =
        "(() => {\n  \"use strict\";\n  const channels = " + table + ";" + std::string(kShimBody);
    scripts.isolatedWorldRelay = "(() => {\n  \"use strict\";\n  const channels = " + table +
                                 ";\n  const trustedOrigin = " + origin +
                                 ";\n  const maxDepth = " + std::to_string(limits.maxDepth) +
                                 ";\n  const maxValues = " + std::to_string(limits.maxValues) +
                                 ";" + std::string(kRelayBody);
    return scripts;
}

std::optional<std::string> webOriginOf(std::string_view uri) {
    const std::string text(uri);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GUri) parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (!parsed) return std::nullopt;
    const char* host = g_uri_get_host(parsed);
    const char* scheme = g_uri_get_scheme(parsed);
    if (!host || !*host || !scheme) return std::nullopt;
    GCharPtr lowerScheme(g_ascii_strdown(scheme, -1));
    GCharPtr lowerHost(g_ascii_strdown(host, -1));
    std::string origin = std::string(lowerScheme.get()) + "://";
    const std::string hostText(lowerHost.get());
    origin += hostText.find(':') != std::string::npos ? "[" + hostText + "]" : hostText;
    const int port = g_uri_get_port(parsed);
    const bool defaultPort = (origin.starts_with("https:") && port == 443) ||
                             (origin.starts_with("http:") && port == 80);
    if (port > 0 && !defaultPort) origin += ":" + std::to_string(port);
    return origin;
}

}  // namespace quillora::gtk

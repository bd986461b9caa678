// The isolated world's half of the bridge, as `(this function)({channels,
// trustedOrigin, transferName, openTransferName})`. Reading event.detail from
// this world clones it out of the page's world; a body that cannot be cloned
// (a function, a symbol, a DOM node...) reads as null, as WebKit's own bridge
// refuses the same bodies. With a table of the members read, only those pass
// on, and only as strings, numbers, booleans or null: a large value that
// nobody reads never leaves the page's process. A large text goes to the web
// process extension's function when there is one (with the rest of the
// message as JSON), and on with the message otherwise.
//
// channels: as the page world's shim gets them; trustedOrigin: the only
// origin whose top document may post; transferName, openTransferName: the
// extension's functions in this world (large texts, transfer pipes).
(function isolatedWorldRelay(config) {
  "use strict";
  const { channels, trustedOrigin, transferName, openTransferName } = config;
  const transfer = typeof window[transferName] === "function" ? window[transferName] : null;
  const openTransfer = typeof window[openTransferName] === "function" ? window[openTransferName] : null;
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
  // What goes to the extension as JSON reads strings as the channel does: a
  // surrogate without its pair is U+FFFD.
  const wellFormed = (body) => {
    for (const key of Object.keys(body)) {
      if (typeof body[key] === "string") body[key] = body[key].toWellFormed();
    }
  };
  for (const [eventName, channel, members] of channels) {
    const handler = window.webkit.messageHandlers[channel];
    const answer = (id, error) =>
      document.dispatchEvent(new CustomEvent(eventName + ":settled", { detail: { id, error } }));
    let carried = null;
    let dataCarrier = null;
    document.addEventListener(eventName + ":data", (event) => {
      const node = event.relatedTarget;
      dataCarrier = node instanceof TextNode ? node : null;
    }, true);
    document.addEventListener(eventName + ":text", (event) => {
      const node = event.relatedTarget;
      carried = node instanceof TextNode ? node.data : null;
    }, true);
    document.addEventListener(eventName, (event) => {
      const text = carried;
      carried = null;
      const carrier = dataCarrier;
      dataCarrier = null;
      const envelope = event.detail;
      if (envelope === null || typeof envelope !== "object" || !("body" in envelope)) return;
      event.preventDefault();
      const id = envelope.id;
      let body = envelope.body;
      const large = typeof envelope.large === "string" ? envelope.large : null;
      const data = typeof envelope.data === "string" ? envelope.data : null;
      let pass = window.top === window && location.origin === trustedOrigin;
      if (data !== null && (carrier === null || openTransfer === null || body === null || typeof body !== "object"))
        pass = false;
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
      if (data !== null) {
        wellFormed(body);
        let opened = 0;
        try {
          opened = openTransfer(stringify({ channel, body }), typeof envelope.size === "number" ? envelope.size : -1);
        } catch (error) {}
        carrier.data = String(opened);
        setTimeout(() => answer(id), 0);
        return;
      }
      if (large !== null) {
        if (transfer !== null) {
          wellFormed(body);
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
})

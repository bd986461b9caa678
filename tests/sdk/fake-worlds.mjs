// The panel's top document as the bridge's two scripts see it: one document
// shared by the page's world and the relay's isolated world, each with its
// own window; the relay reads an event's detail as a clone (a detail that
// cannot be cloned reads as null), as between WebKit's worlds. The web
// process extension is a fake whose pipe holds `capacity` bytes until the
// test (the panel) takes them.
import { execFileSync } from "node:child_process";

// The scripts and the table they were made for, from the tool the build made.
export function panelScripts() {
  const tool = process.env.QUILLORA_BRIDGE_SCRIPTS;
  if (!tool) throw new Error("QUILLORA_BRIDGE_SCRIPTS names the tool that prints the bridge's scripts");
  return JSON.parse(execFileSync(tool, { encoding: "utf8", maxBuffer: 1 << 24 }));
}

export class TextNode {
  constructor(data = "") {
    this.data = String(data);
  }
}

class MouseEventLike extends Event {
  constructor(type, init = {}) {
    super(type, init);
    this.relatedTarget = init.relatedTarget ?? null;
  }
}

// What the relay's world sees of an event of the page's world.
function crossing(event) {
  let detail = null;
  try {
    detail = structuredClone(event.detail);
  } catch {
    detail = null;
  }
  return {
    type: event.type,
    relatedTarget: event.relatedTarget ?? null,
    detail,
    preventDefault: () => event.preventDefault(),
  };
}

// A transfer pipe as the extension keeps it: `write` takes what fits,
// `finish` needs room for the end record, `wait` calls back once the test
// took bytes (or the transfer is over).
export class FakePipe {
  constructor(capacity) {
    this.capacity = capacity;
    this.transfers = new Map();
    this.lastId = 0;
    this.pinned = new Set();
  }

  open(envelope, size) {
    const id = ++this.lastId;
    this.transfers.set(id, {
      envelope: JSON.parse(envelope), size, chunks: [], held: 0, mostHeld: 0, received: 0,
      finished: false, abandoned: false, waiting: null,
    });
    return id;
  }

  transfer(id) {
    return this.transfers.get(id);
  }

  // The bytes that went through transfer `id`, held or taken.
  bytes(id) {
    return Buffer.concat(this.transfers.get(id).chunks);
  }

  // The panel takes up to `count` bytes of transfer `id`.
  take(id, count = Infinity) {
    const t = this.transfers.get(id);
    const taken = Math.min(count, t.held);
    t.held -= taken;
    if (taken > 0 && t.waiting) {
      const callback = t.waiting;
      t.waiting = null;
      callback(true);
    }
    return taken;
  }

  // The page world's object, as the extension leaves it at `pipeName`.
  pageObject() {
    const live = (id) => {
      const t = this.transfers.get(id);
      return t && !t.finished && !t.abandoned ? t : null;
    };
    return {
      write: (id, bytes, offset) => {
        const t = live(id);
        if (!t || !(bytes instanceof Uint8Array) || !(offset >= 0) || offset > bytes.length) return -1;
        // The real extension pins every buffer it is handed: it can never be detached.
        this.pinned.add(bytes.buffer);
        const taken = Math.min(this.capacity - t.held, bytes.length - offset);
        if (taken <= 0) return 0;
        // A copy, as the kernel's pipe takes one: the page may reuse its buffer.
        t.chunks.push(Buffer.from(bytes.slice(offset, offset + taken)));
        t.held += taken;
        t.received += taken;
        t.mostHeld = Math.max(t.mostHeld, t.held);
        return taken;
      },
      finish: (id) => {
        const t = live(id);
        if (!t) return -1;
        if (this.capacity - t.held < 16) return 0;
        t.finished = true;
        return 1;
      },
      wait: (id, callback) => {
        const t = live(id);
        if (!t) return callback(false);
        t.waiting = callback;
      },
      abandon: (id) => {
        const t = live(id);
        if (t) t.abandoned = true;
        if (t && t.waiting) t.waiting(false);
      },
    };
  }
}

// Both worlds of a document at `origin` (the trusted one unless said), the
// relay's first as the web view injects it. `pipe`: the extension's fake,
// none for a panel without its extension.
export function bridgeWorlds(scripts, { origin = scripts.trustedOrigin, top = true, pipe = null } = {}) {
  const document = new EventTarget();
  const posted = [];
  const largeTexts = [];
  const pageWindow = new EventTarget();
  if (pipe) pageWindow[scripts.pipeName] = pipe.pageObject();
  const relayWindow = {
    webkit: {
      messageHandlers: {
        [scripts.channel]: {
          postMessage(body) {
            posted.push(structuredClone(body));
            return Promise.resolve();
          },
        },
      },
    },
  };
  relayWindow.top = top ? relayWindow : {};
  if (pipe) {
    relayWindow[scripts.transferName] = (envelope, text) => largeTexts.push({ envelope: JSON.parse(envelope), text });
    relayWindow[scripts.openTransferName] = (envelope, size) => pipe.open(envelope, size);
  }
  const relayDocument = {
    addEventListener: (type, listener, capture) =>
      document.addEventListener(type, (event) => listener(crossing(event)), capture),
    dispatchEvent: (event) => document.dispatchEvent(event),
  };
  const run = (script, window, doc) =>
    // eslint-disable-next-line no-new-func
    new Function("window", "document", "location", "Text", "MouseEvent", script)(
      window, doc, { origin }, TextNode, MouseEventLike);
  run(scripts.isolatedWorldRelay, relayWindow, relayDocument);
  run(scripts.pageWorldShim, pageWindow, document);
  return { window: pageWindow, posted, largeTexts };
}

// Client library for pages shown in the Quillora panel.
//
// One ES module, no dependencies. It posts the panel's messages on the
// "quillora" channel and turns the panel's acknowledgement calls into
// promises. It adds no rule of its own: what the panel accepts or refuses is
// decided by the panel alone (see docs/page-protocol.md).

const CHANNEL = "quillora";
const HUB = Symbol.for("quillora-bridge.hub");
const ACK_FUNCTIONS = Object.freeze({
  import: "__quilloraImportAck",
  upload: "__quilloraUploadAck",
  auth: "__quilloraAuthAck",
});
const toString = Object.prototype.toString;

/** The panel refused a request, did not answer in time, or is not there. */
export class QuilloraError extends Error {
  /**
   * @param {string} message
   * @param {{ code?: string, cause?: unknown }} [options]
   */
  constructor(message, options = {}) {
    super(message);
    this.name = "QuilloraError";
    // "panel": the panel answered with a failure; the message is its own text.
    // "timeout": no answer within the caller's time-out.
    // "unavailable": the page is not shown by the panel, or cannot hear answers.
    // "post": the message could not be posted.
    this.code = options.code ?? "panel";
    if ("cause" in options) this.cause = options.cause;
  }
}

// --- Base64 -----------------------------------------------------------------

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const CODES = new Uint8Array(64);
for (let i = 0; i < 64; i++) CODES[i] = ALPHABET.charCodeAt(i);
// Bytes encoded per piece: a multiple of 3, so pieces join without padding.
const PIECE_BYTES = 3 << 18;
// Code units per String.fromCharCode call: far below any engine's argument limit.
const CHAR_CODE_RUN = 8192;

function asUint8Array(data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return new Uint8Array(data);
}

function isArrayBuffer(value) {
  const tag = toString.call(value);
  return tag === "[object ArrayBuffer]" || tag === "[object SharedArrayBuffer]";
}

function isBlob(value) {
  const tag = toString.call(value);
  return (tag === "[object Blob]" || tag === "[object File]") && typeof value.arrayBuffer === "function";
}

function isBytes(value) {
  return ArrayBuffer.isView(value) || isArrayBuffer(value);
}

// Encodes `bytes` [start, end) into `out` as ASCII codes; the count written.
function encodeInto(bytes, start, end, out) {
  let o = 0;
  let i = start;
  for (const whole = end - ((end - start) % 3); i < whole; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = CODES[n >>> 18];
    out[o++] = CODES[(n >>> 12) & 63];
    out[o++] = CODES[(n >>> 6) & 63];
    out[o++] = CODES[n & 63];
  }
  if (end - i === 1) {
    const n = bytes[i] << 16;
    out[o++] = CODES[n >>> 18];
    out[o++] = CODES[(n >>> 12) & 63];
    out[o++] = 61;
    out[o++] = 61;
  } else if (end - i === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out[o++] = CODES[n >>> 18];
    out[o++] = CODES[(n >>> 12) & 63];
    out[o++] = CODES[(n >>> 6) & 63];
    out[o++] = 61;
  }
  return o;
}

function asciiText(codes) {
  if (typeof TextDecoder === "function") return new TextDecoder().decode(codes);
  const runs = [];
  for (let i = 0; i < codes.length; i += CHAR_CODE_RUN) {
    runs.push(String.fromCharCode.apply(null, codes.subarray(i, i + CHAR_CODE_RUN)));
  }
  return runs.join("");
}

/**
 * Standard Base64 (RFC 4648, "+", "/" and "=" padding, no line breaks) of
 * bytes: a Uint8Array or any other ArrayBuffer view (its own bytes only), or
 * an ArrayBuffer. Uses the engine's Uint8Array.prototype.toBase64 where there
 * is one; elsewhere encodes piece by piece, so large media neither exhaust the
 * stack nor build the text one character at a time.
 * @param {ArrayBuffer | ArrayBufferView} data
 * @returns {string}
 */
export function bytesToBase64(data) {
  if (!isBytes(data)) throw new TypeError("bytesToBase64: expected an ArrayBuffer or a typed array");
  const bytes = asUint8Array(data);
  if (typeof bytes.toBase64 === "function") return bytes.toBase64();
  const out = new Uint8Array(Math.ceil(Math.min(PIECE_BYTES, bytes.length) / 3) * 4);
  const pieces = [];
  for (let start = 0; start < bytes.length; start += PIECE_BYTES) {
    const end = Math.min(start + PIECE_BYTES, bytes.length);
    pieces.push(asciiText(out.subarray(0, encodeInto(bytes, start, end, out))));
  }
  return pieces.join("");
}

function blobToBase64(blob) {
  const bytesFirst = typeof Uint8Array.prototype.toBase64 === "function" || typeof FileReader !== "function";
  if (bytesFirst) return blob.arrayBuffer().then(bytesToBase64);
  // The engine's own encoder, through a data: URL.
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.lastIndexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error("the file could not be read"));
    reader.readAsDataURL(blob);
  });
}

// A promise of the message's "base64" text, taken now: bytes changed after the
// call do not change what is sent. A string is passed on exactly as given.
function base64Of(data) {
  if (isBlob(data)) return blobToBase64(data);
  if (isResponse(data)) return data.arrayBuffer().then(bytesToBase64);
  if (isStream(data)) return streamBytes(data).then(bytesToBase64);
  return Promise.resolve(typeof data === "string" ? data : bytesToBase64(data));
}

function isStream(value) {
  return toString.call(value) === "[object ReadableStream]";
}

function isResponse(value) {
  return toString.call(value) === "[object Response]";
}

function isMediaData(value) {
  return typeof value === "string" || isBytes(value) || isBlob(value) || isStream(value) || isResponse(value);
}

// Reads a stream of Uint8Arrays whole: only where the panel cannot take bytes.
async function streamBytes(stream) {
  const reader = stream.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (!(value instanceof Uint8Array)) throw new TypeError("the stream gave something other than a Uint8Array");
    chunks.push(value);
    size += value.length;
  }
  const bytes = new Uint8Array(size);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.length;
  }
  return bytes;
}

// --- Media as bytes -------------------------------------------------------------

// Bytes read from a Blob per piece, and at most per chunk handed over.
const BLOB_PIECE = 4 << 20;
// Reads of a Blob under way at once: one at a time leaves the pipe idle.
const BLOB_READS_AHEAD = 3;

// The size media of this kind state themselves: a buffer's or a Blob's length,
// a Response's Content-Length; null for a stream.
function ownSize(data) {
  if (isBytes(data)) return asUint8Array(data).length;
  if (isBlob(data)) return data.size;
  if (isResponse(data)) {
    const length = data.headers.get("content-length");
    return length !== null && /^[0-9]+$/.test(length) ? Number(length) : null;
  }
  return null;
}

// The media as a stream that reports each chunk handed over and errors at
// once when `signal` aborts, so that the panel drops what it has (the
// transfer ends unfinished). Only made when someone listens.
function watchedStream(data, total, onProgress, signal) {
  let next;
  if (isBytes(data)) {
    const bytes = asUint8Array(data);
    let offset = 0;
    next = async () => {
      if (offset >= bytes.length) return null;
      const end = Math.min(bytes.length, offset + BLOB_PIECE);
      const chunk = bytes.subarray(offset, end);
      offset = end;
      return chunk;
    };
  } else if (isBlob(data)) {
    // Pieces are read a few ahead and each is copied into one buffer handed
    // over again and again (the panel's side writes a chunk out before it
    // asks for the next), then freed at once: otherwise every piece read
    // stays until the engine collects garbage, as much as the whole Blob.
    let offset = 0;
    let buffer = null;
    const reads = [];
    const readAhead = () => {
      while (reads.length < BLOB_READS_AHEAD && offset < data.size) {
        const end = Math.min(data.size, offset + BLOB_PIECE);
        const read = data.slice(offset, end).arrayBuffer();
        read.catch(() => undefined);
        reads.push(read);
        offset = end;
      }
    };
    next = async () => {
      readAhead();
      if (reads.length === 0) return null;
      const piece = await reads.shift();
      readAhead();
      buffer ??= new ArrayBuffer(BLOB_PIECE);
      const chunk = new Uint8Array(buffer, 0, piece.byteLength);
      chunk.set(new Uint8Array(piece));
      if (typeof piece.transfer === "function") piece.transfer(0);
      return chunk;
    };
  } else {
    const stream = isResponse(data) ? data.body : data;
    const reader = stream === null ? null : stream.getReader();
    next = async () => {
      if (reader === null) return null;
      const { done, value } = await reader.read();
      return done ? null : value;
    };
  }
  let done = 0;
  let controllerOf = null;
  const onAbort = () => controllerOf?.error(abortReason(signal));
  signal?.addEventListener("abort", onAbort, { once: true });
  return new ReadableStream(
    {
      start(controller) {
        controllerOf = controller;
        if (signal?.aborted) controller.error(abortReason(signal));
      },
      async pull(controller) {
        const chunk = await next();
        if (signal?.aborted) return;
        if (chunk === null) {
          signal?.removeEventListener("abort", onAbort);
          return controller.close();
        }
        controller.enqueue(chunk);
        if (chunk instanceof Uint8Array) {
          done += chunk.length;
          try {
            onProgress?.(done, total);
          } catch (error) {
            // The caller's own fault; the transfer goes on.
          }
        }
      },
    },
    { highWaterMark: 0 },
  );
}

// The message's members for media handed over as bytes: the data itself, or a
// stream that reports and aborts; and its size when known.
function dataMembers(data, { size, onProgress, signal }) {
  const total = size ?? ownSize(data);
  const watched = onProgress !== undefined || signal !== undefined;
  const members = { data: watched ? watchedStream(data, total, onProgress, signal) : data };
  if (total !== null) members.size = total;
  return members;
}

// --- Answers ------------------------------------------------------------------

// One hub per window, shared by every copy of this library loaded into it: it
// owns the three acknowledgement functions and asks each copy in turn whether
// an answer is one of its own; answers that none claims go to the page's own
// function, the one it had before or one it assigns later.
function hubOf(target) {
  const existing = target[HUB];
  if (existing) return existing;
  const hub = { routes: Object.create(null) };
  for (const kind of Object.keys(ACK_FUNCTIONS)) hub.routes[kind] = makeRoute(target, ACK_FUNCTIONS[kind]);
  Object.defineProperty(target, HUB, { value: hub });
  return hub;
}

function makeRoute(target, name) {
  const route = { claimers: [], page: undefined, inPage: false, failure: null };
  const dispatch = function (...args) {
    for (const claim of route.claimers) if (claim(args)) return undefined;
    // A page function that passes unknown answers back to the function it
    // found here reaches this one again: that answer ends here.
    if (route.inPage || typeof route.page !== "function") return undefined;
    route.inPage = true;
    try {
      return route.page.apply(this, args);
    } finally {
      route.inPage = false;
    }
  };
  route.dispatch = dispatch;

  const descriptor = Object.getOwnPropertyDescriptor(target, name);
  if (descriptor) route.page = "value" in descriptor ? descriptor.value : descriptor.get?.call(target);
  if (!descriptor || descriptor.configurable) {
    // Fixed for the page's lifetime: an assignment by the page is taken as its
    // own function and chained, never a replacement of ours.
    Object.defineProperty(target, name, {
      get: () => dispatch,
      set: (value) => {
        if (value !== dispatch) route.page = value;
      },
      enumerable: true,
      configurable: false,
    });
  } else if (descriptor.writable) {
    // A global `var` or `function` of the page: ours goes in its place, and is
    // put back before every post should the page assign its own again.
    target[name] = dispatch;
    route.reclaim = () => {
      const current = target[name];
      if (current === dispatch) return;
      route.page = current;
      target[name] = dispatch;
    };
  } else if (descriptor.value !== dispatch) {
    route.failure = `the page has fixed window.${name}, so the panel's answers cannot reach this library`;
  }
  return route;
}

// --- The bridge -----------------------------------------------------------

function randomToken() {
  const cryptoObject = globalThis.crypto;
  if (cryptoObject && typeof cryptoObject.getRandomValues === "function") {
    const words = cryptoObject.getRandomValues(new Uint32Array(2));
    return words[0].toString(36) + words[1].toString(36);
  }
  return Math.floor(Math.random() * 2 ** 52).toString(36);
}

function checkOptions(options, where) {
  if (options === undefined) return {};
  if (options === null || typeof options !== "object") {
    throw new TypeError(`${where}: options must be an object`);
  }
  const { timeout, signal, size, onProgress } = options;
  if (timeout !== undefined && !(typeof timeout === "number" && timeout > 0 && timeout <= 2 ** 31 - 1)) {
    throw new TypeError(`${where}: options.timeout must be a number of milliseconds above 0`);
  }
  if (
    signal !== undefined &&
    !(signal && typeof signal.aborted === "boolean" && typeof signal.addEventListener === "function")
  ) {
    throw new TypeError(`${where}: options.signal must be an AbortSignal`);
  }
  if (size !== undefined && !(Number.isSafeInteger(size) && size >= 0)) {
    throw new TypeError(`${where}: options.size must be a whole number of bytes`);
  }
  if (onProgress !== undefined && typeof onProgress !== "function") {
    throw new TypeError(`${where}: options.onProgress must be a function`);
  }
  return { timeout, signal, size, onProgress };
}

function abortReason(signal) {
  if (signal.reason !== undefined) return signal.reason;
  const error = new Error("The operation was aborted.");
  error.name = "AbortError";
  return error;
}

// The TypeError a caller gets for an argument of the wrong kind, before anything is posted.
function requireString(where, value) {
  if (typeof value !== "string") throw new TypeError(`${where} must be a string, not ${describe(value)}`);
}

function requireMediaData(where, value) {
  if (!isMediaData(value)) {
    throw new TypeError(
      `${where} must be Base64 text, bytes (ArrayBuffer or a typed array), a Blob, a ReadableStream or a Response, not ${describe(value)}`,
    );
  }
}

function describe(value) {
  if (value === null || value === undefined) return String(value);
  if (Array.isArray(value)) return "an array";
  if (typeof value !== "object") return `a ${typeof value}`;
  const prototype = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null ? "an object" : `a ${toString.call(value).slice(8, -1)}`;
}

/**
 * A bridge bound to one window (the page's own by default).
 * @param {object} [target] the window whose channel and acknowledgement functions are used
 */
export function createBridge(target = globalThis) {
  if (target === null || (typeof target !== "object" && typeof target !== "function")) {
    throw new TypeError("createBridge: expected a window object");
  }
  const hub = hubOf(target);
  const prefix = `qb-${randomToken()}-`;
  let counter = 0;
  const pending = new Map(); // id -> { kind, settle }

  const claimerFor = (kind) => (args) => {
    const id = args[0];
    if (typeof id !== "string" || !id.startsWith(prefix)) return false;
    const entry = pending.get(id);
    // Ours but no longer awaited (timed out, aborted, answered): dropped.
    if (!entry || entry.kind !== kind) return true;
    pending.delete(id);
    entry.settle(args.slice(1));
    return true;
  };
  for (const kind of Object.keys(ACK_FUNCTIONS)) hub.routes[kind].claimers.push(claimerFor(kind));

  const channel = () => {
    const handler = target.webkit?.messageHandlers?.[CHANNEL];
    return handler && typeof handler.postMessage === "function" ? handler : null;
  };

  // Whether the panel takes media as bytes ("data") rather than Base64 text.
  const takesData = () => channel()?.[Symbol.for("quillora.data")] === true;

  const unavailable = () =>
    new QuilloraError("This page is not shown by the Quillora panel.", { code: "unavailable" });

  const post = (body) => {
    const handler = channel();
    if (!handler) throw unavailable();
    return handler.postMessage(body);
  };

  // Messages leave in the order of the calls, also when some wait for a
  // file's bytes to be read.
  let queue = Promise.resolve();
  const inTurn = (step) => {
    const run = queue.then(step);
    queue = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  };

  // Posts a message that the panel answers, and waits for the answer.
  // `prepare` gives { type, rest } (the body without its ackId), or a promise
  // of it; it runs at once, once the call is known to go ahead.
  const request = (where, kind, options, prepare, interpret) =>
    new Promise((resolve, reject) => {
      const { timeout, signal } = checkOptions(options, where);
      const route = hub.routes[kind];
      if (route.failure) throw new QuilloraError(route.failure, { code: "unavailable" });
      if (!channel()) throw unavailable();
      if (signal?.aborted) throw abortReason(signal);
      const prepared = Promise.resolve(prepare());
      // Awaited in the message's turn; until then a failed read is not "unhandled".
      prepared.catch(() => undefined);

      const id = prefix + (++counter).toString(36);
      let timer;
      let onAbort;
      const finish = () => {
        pending.delete(id);
        if (timer !== undefined) clearTimeout(timer);
        if (onAbort) signal.removeEventListener("abort", onAbort);
      };
      const fail = (error) => {
        if (!pending.has(id)) return;
        finish();
        reject(error);
      };
      pending.set(id, {
        kind,
        settle: (answer) => {
          finish();
          try {
            resolve(interpret(answer));
          } catch (error) {
            reject(error);
          }
        },
      });
      if (timeout !== undefined) {
        timer = setTimeout(
          () => fail(new QuilloraError(`No answer from the panel within ${timeout} ms.`, { code: "timeout" })),
          timeout,
        );
      }
      if (signal) {
        onAbort = () => fail(abortReason(signal));
        signal.addEventListener("abort", onAbort, { once: true });
      }

      inTurn(async () => {
        if (!pending.has(id)) return; // given up before its turn
        const { type, rest } = await prepared;
        if (!pending.has(id)) return; // given up while the bytes were read
        route.reclaim?.();
        const posted = post({ type, ackId: id, ...rest });
        if (posted && typeof posted.then === "function") {
          posted.then(undefined, (error) =>
            fail(new QuilloraError("The panel did not take the message.", { code: "post", cause: error })),
          );
        }
      }).catch((error) =>
        fail(
          error instanceof QuilloraError
            ? error
            : new QuilloraError(`The message could not be posted: ${error?.message ?? error}`, {
                code: "post",
                cause: error,
              }),
        ),
      );
    });

  const authAnswer = (answer) => {
    const [ok, text] = answer;
    if (ok !== true) throw new QuilloraError(String(text), { code: "panel" });
    return text;
  };

  const bridge = {
    /** Whether the page is shown by the panel (its channel is there). */
    isAvailable: () => channel() !== null,

    openExternal(url) {
      requireString("openExternal: url", url);
      if (!channel()) throw unavailable();
      // Never answered; posted in its turn, and nothing is said if that fails.
      inTurn(() => {
        const posted = post({ type: "open-external", url });
        if (posted && typeof posted.then === "function") posted.then(undefined, () => undefined);
      }).catch(() => undefined);
    },

    importMedia(name, data, options) {
      return new Promise((resolve) => {
        requireString("importMedia: name", name);
        requireMediaData("importMedia: data", data);
        resolve(
          request(
            "importMedia",
            "import",
            options,
            () =>
              typeof data !== "string" && takesData()
                ? { type: "import-media", rest: { name, ...dataMembers(data, checkOptions(options, "importMedia")) } }
                : base64Of(data).then((text) => ({ type: "import-media", rest: { name, base64: text } })),
            ([ok]) => ok === true,
          ),
        );
      });
    },

    uploadPut(url, contentType, data, options) {
      return new Promise((resolve) => {
        requireString("uploadPut: url", url);
        requireString("uploadPut: contentType", contentType);
        requireMediaData("uploadPut: data", data);
        resolve(
          request(
            "uploadPut",
            "upload",
            options,
            () => {
              if (typeof data !== "string" && takesData()) {
                const members = dataMembers(data, checkOptions(options, "uploadPut"));
                // A pre-signed PUT needs its length beforehand.
                if (members.size === undefined) {
                  throw new TypeError("uploadPut: a stream needs options.size (or a Response its Content-Length)");
                }
                return { type: "upload-put", rest: { url, contentType, ...members } };
              }
              return base64Of(data).then((text) => ({ type: "upload-put", rest: { url, contentType, base64: text } }));
            },
            ([ok, status]) => ({ ok: ok === true, status: typeof status === "number" ? status : 0 }),
          ),
        );
      });
    },

    auth: Object.freeze({
      save(session, options) {
        return new Promise((resolve) => {
          if (session === null || typeof session !== "object") {
            throw new TypeError(`auth.save: session must be an object, not ${describe(session)}`);
          }
          const { refreshToken, tokenEndpoint, clientId } = session;
          requireString("auth.save: session.refreshToken", refreshToken);
          requireString("auth.save: session.tokenEndpoint", tokenEndpoint);
          if (clientId !== undefined && typeof clientId !== "string") {
            throw new TypeError(`auth.save: session.clientId must be a string when given, not ${describe(clientId)}`);
          }
          const rest = clientId === undefined ? { refreshToken, tokenEndpoint } : { refreshToken, tokenEndpoint, clientId };
          resolve(
            request("auth.save", "auth", options, () => ({ type: "auth-save", rest }), (answer) => {
              authAnswer(answer);
              return undefined;
            }),
          );
        });
      },

      refresh(options) {
        return request("auth.refresh", "auth", options, () => ({ type: "auth-refresh", rest: {} }), (answer) => {
          const text = authAnswer(answer);
          let value;
          try {
            value = JSON.parse(text);
          } catch (error) {
            throw new QuilloraError("The panel's answer could not be read.", { code: "panel", cause: error });
          }
          if (value === null) return null;
          return { accessToken: value.accessToken, expiresAt: value.expiresAt };
        });
      },

      signOut(options) {
        return request("auth.signOut", "auth", options, () => ({ type: "auth-sign-out", rest: {} }), (answer) => {
          authAnswer(answer);
          return undefined;
        });
      },
    }),
  };
  return Object.freeze(bridge);
}

// --- The page's own bridge ------------------------------------------------------

let pageBridge;
const own = () => (pageBridge ??= createBridge(globalThis));

/** Whether the page is shown by the panel. */
export function isAvailable() {
  return own().isAvailable();
}

/** Asks the panel to open an https link to one of the vendor's hosts in the browser. Never answered. */
export function openExternal(url) {
  return own().openExternal(url);
}

/** Saves a file into the user's Downloads/Quillora folder and offers it in the tray. */
export function importMedia(name, data, options) {
  return own().importMedia(name, data, options);
}

/** Sends bytes with one HTTP PUT to a pre-signed URL. */
export function uploadPut(url, contentType, data, options) {
  return own().uploadPut(url, contentType, data, options);
}

/** The session kept by the panel. */
export const auth = Object.freeze({
  save: (session, options) => own().auth.save(session, options),
  refresh: (options) => own().auth.refresh(options),
  signOut: (options) => own().auth.signOut(options),
});

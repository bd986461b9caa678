// The page world's half of the bridge. It runs before any script of the page,
// as `(this function)({channels, largeThreshold, pipeName})`: what it captures
// here the page cannot replace later; window.webkit is fixed so the page keeps
// the one bridge. The relay marks an event it takes by cancelling it; the
// answer comes back as an event of the same name with ":settled" appended. A
// large text goes over first as a Text node's data, in an event of the name
// with ":text" appended: the relay's world then shares the string's storage,
// where the envelope's detail is cloned into it.
//
// channels: [[eventName, channel, membersRead or null, largeTextMembers,
// dataMembers], ...]; largeThreshold: the length from which a text is large;
// pipeName: the window's member where the web process extension leaves its
// transfer pipe object, when it is loaded.
(function pageWorldShim(config) {
  "use strict";
  const { channels, largeThreshold, pipeName } = config;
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
  // The web process extension's transfer pipe, when it is loaded: taken
  // before the page can see it.
  const pipe = (() => {
    const found = window[pipeName];
    try { delete window[pipeName]; } catch (e) {}
    return found !== null && typeof found === "object" ? found : null;
  })();
  const media = pipe === null ? null : (() => {
    const { write, finish, wait, abandon } = pipe;
    const tagOf = Object.prototype.toString;
    const tag = (value) => apply(tagOf, value, []);
    const isView = ArrayBuffer.isView;
    const Bytes = Uint8Array;
    const viewBuffer = Reflect.getOwnPropertyDescriptor(Object.getPrototypeOf(Bytes.prototype), "buffer").get;
    const blobSize = Reflect.getOwnPropertyDescriptor(Blob.prototype, "size").get;
    const blobSlice = Blob.prototype.slice;
    const blobBytes = Blob.prototype.arrayBuffer;
    const responseBody = Reflect.getOwnPropertyDescriptor(Response.prototype, "body").get;
    const getReader = ReadableStream.prototype.getReader;
    const readChunk = ReadableStreamDefaultReader.prototype.read;
    const cancelReader = ReadableStreamDefaultReader.prototype.cancel;
    const readerClosed = Reflect.getOwnPropertyDescriptor(ReadableStreamDefaultReader.prototype, "closed").get;
    const never = new NativePromise(() => undefined);
    const dataViewBuffer = Reflect.getOwnPropertyDescriptor(DataView.prototype, "buffer").get;
    const byteLength = (view) => view.byteLength;
    const promiseThen = NativePromise.prototype.then;
    const least = Math.min;
    const ignore = () => undefined;
    // Detaching a buffer frees its bytes at once; without it each piece read
    // stays until the engine collects garbage, as much as the whole Blob.
    const bufferTransfer = typeof ArrayBuffer.prototype.transfer === "function" ? ArrayBuffer.prototype.transfer : null;
    const release = bufferTransfer === null ? ignore : (buffer) => {
      try { apply(bufferTransfer, buffer, [0]); } catch (e) {}
    };
    // A Blob is read in pieces of its own, a few reads ahead of the pipe: one
    // read at a time waits on the engine's Blob store and leaves the pipe idle.
    // The reads ahead are shared by every transfer of the document; each
    // transfer may always have one.
    const blobPiece = 2 << 20;
    const blobReadsAhead = 8;
    let blobReadsUnderWay = 0;
    const stagingSize = 1 << 20;
    const typedSet = Object.getPrototypeOf(Bytes.prototype).set;
    const typedSubarray = Object.getPrototypeOf(Bytes.prototype).subarray;
    const viewBytes = (value) => {
      const kind = tag(value);
      if (kind === "[object ArrayBuffer]" || kind === "[object SharedArrayBuffer]") return new Bytes(value);
      if (!isView(value)) return null;
      // A DataView or a typed array of any kind: its own bytes only.
      const buffer = kind === "[object DataView]" ? apply(dataViewBuffer, value, []) : apply(viewBuffer, value, []);
      return new Bytes(buffer, value.byteOffset, byteLength(value));
    };
    // A source of bytes the page still owns, with nothing to release or stop.
    const plainSource = (size, next) => ({ size, next, own: false, written: ignore, stop: ignore, broken: never });
    // A source of Uint8Arrays and the size it knows, or null for a kind of
    // value that is not media.
    const sourceOf = (value) => {
      if (value === null || typeof value !== "object") return null;
      const bytes = viewBytes(value);
      if (bytes !== null) {
        let given = false;
        return plainSource(bytes.length, async () => (given ? null : ((given = true), bytes)));
      }
      const kind = tag(value);
      if (kind === "[object Blob]" || kind === "[object File]") {
        const size = apply(blobSize, value, []);
        let offset = 0;
        // Reads under way, oldest first (no array: the page could watch its indices).
        const ahead = create(null);
        let first = 0;
        let last = 0;
        const readAhead = () => {
          while (offset < size && (first === last || blobReadsUnderWay < blobReadsAhead)) {
            const end = least(size, offset + blobPiece);
            const read = apply(blobBytes, apply(blobSlice, value, [offset, end]), []);
            // A failure is the transfer's when its turn comes, not the page's.
            apply(promiseThen, read, [undefined, ignore]);
            ahead[last++] = read;
            ++blobReadsUnderWay;
            offset = end;
          }
        };
        return {
          size,
          next: async () => {
            readAhead();
            if (first === last) return null;
            const read = ahead[first];
            delete ahead[first++];
            --blobReadsUnderWay;
            const buffer = await read;
            readAhead();
            return new Bytes(buffer);
          },
          // Its pieces are the shim's own: nobody else can see them.
          own: true,
          written: (chunk) => release(apply(viewBuffer, chunk, [])),
          stop: () => {
            for (; first < last; ++first) {
              apply(promiseThen, ahead[first], [release, ignore]);
              delete ahead[first];
              --blobReadsUnderWay;
            }
          },
          broken: never,
        };
      }
      let stream = null;
      if (kind === "[object Response]") {
        stream = apply(responseBody, value, []);
        if (stream === null) return plainSource(0, async () => null);
      } else if (kind === "[object ReadableStream]") {
        stream = value;
      } else {
        return null;
      }
      // Taken now, so nobody else reads it; a stream that is locked or used
      // already fails its transfer, and the panel answers that.
      let reader;
      try {
        reader = apply(getReader, stream, []);
      } catch (error) {
        return plainSource(null, async () => { throw error; });
      }
      // A stream that errors (its page gave up) ends a transfer that waits for room.
      const broken = new NativePromise((resolve, reject) => apply(readerClosed, reader, []).then(undefined, reject));
      broken.catch(() => undefined);
      return {
        size: null,
        broken,
        next: async () => {
          const { done, value: chunk } = await apply(readChunk, reader, []);
          if (done) return null;
          if (tag(chunk) !== "[object Uint8Array]") throw new ArgumentError("a chunk that is not a Uint8Array");
          return chunk;
        },
        // The page's own chunks: it may hold them still.
        own: false,
        written: ignore,
        stop: () => {
          apply(cancelReader, reader, []).catch(() => undefined);
        },
      };
    };
    const writable = (id) => new NativePromise((resolve) => apply(wait, pipe, [id, resolve]));
    // A document that goes (a reload, a navigation) ends its transfers
    // unfinished: its process may be kept for later, with their pipes open.
    const underWay = new Map();
    apply(listen, window, ["pagehide", () => {
      for (const [id, source] of underWay) {
        source.stop();
        apply(abandon, pipe, [id]);
      }
      underWay.clear();
    }, true]);
    // The extension pins every buffer it writes from, for good: a pinned
    // buffer can no longer be detached. The shim's own pieces therefore go
    // through one small buffer of its own, copied a slice at a time (what a
    // write does not take is copied again next time).
    let staging = null;
    const writeStaged = (id, chunk, offset) => {
      if (staging === null) staging = new Bytes(stagingSize);
      const count = least(stagingSize, chunk.length - offset);
      apply(typedSet, staging, [apply(typedSubarray, chunk, [offset, offset + count])]);
      return apply(write, pipe, [id, count === stagingSize ? staging : apply(typedSubarray, staging, [0, count]), 0]);
    };
    // Writes the source's bytes into transfer `id`, as fast as the panel
    // takes them; the page's thread waits for nothing meanwhile.
    const pump = async (id, source) => {
      underWay.set(id, source);
      try {
        for (;;) {
          const chunk = await source.next();
          if (chunk === null) break;
          for (let offset = 0; offset < chunk.length;) {
            const taken = source.own ? writeStaged(id, chunk, offset) : apply(write, pipe, [id, chunk, offset]);
            if (taken < 0) throw null;
            offset += taken;
            if (offset < chunk.length) await NativePromise.race([writable(id), source.broken]);
          }
          source.written(chunk);
        }
        for (;;) {
          const done = apply(finish, pipe, [id]);
          if (done !== 0) return;
          await NativePromise.race([writable(id), source.broken]);
        }
      } catch (error) {
        source.stop();
        apply(abandon, pipe, [id]);
      } finally {
        underWay.delete(id);
      }
    };
    return { sourceOf, pump };
  })();
  const largeText = (body, largeMembers) => {
    if (body === null || typeof body !== "object" || isArray(body)) return null;
    const type = body.type;
    if (typeof type !== "string" || !apply(hasOwnProperty, largeMembers, [type])) return null;
    const member = largeMembers[type];
    const text = body[member];
    return typeof text === "string" && text.length >= largeThreshold ? [member, text] : null;
  };
  const mediaData = (body, dataMembers) => {
    if (body === null || typeof body !== "object" || isArray(body)) return null;
    const type = body.type;
    if (typeof type !== "string" || !apply(hasOwnProperty, dataMembers, [type])) return null;
    const member = dataMembers[type];
    if (!apply(hasOwnProperty, body, [member])) return null;
    const source = media.sourceOf(body[member]);
    return source === null ? null : { member, source };
  };
  for (const [eventName, channel, , largeMembers, dataMembers] of channels) {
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
      const data = media === null ? null : mediaData(body, dataMembers);
      let carrier = null;
      if (data !== null) {
        // The relay opens the transfer and writes its id into the carrier.
        const rest = assign({}, body);
        rest[data.member] = null;
        carrier = new TextNode("");
        apply(dispatch, target, [new Mouse(eventName + ":data", { relatedTarget: carrier })]);
        const size = typeof body.size === "number" && body.size >= 0 && body.size <= Number.MAX_SAFE_INTEGER &&
          body.size === Math.floor(body.size) ? body.size : data.source.size;
        detail = { __proto__: null, id, body: rest, data: data.member, size: size === null ? -1 : size };
      } else if (large !== null) {
        const rest = assign({}, body);
        rest[large[0]] = null;
        apply(dispatch, target, [new Mouse(eventName + ":text", { relatedTarget: new TextNode(large[1]) })]);
        detail = { __proto__: null, id, body: rest, large: large[0] };
      }
      const event = new Custom(eventName, { __proto__: null, cancelable: true, detail });
      // Not taken: a body that cannot be posted, whose promise never settles.
      if (apply(dispatch, target, [event])) delete waiting[id];
      if (carrier !== null) {
        const transfer = +carrier.data;
        if (transfer > 0) media.pump(transfer, data.source);
      }
      return promise;
    };
    // A page library asks for this before it hands media over as bytes.
    const takesData = media !== null && Object.keys(dataMembers).length > 0;
    handlers[channel] = freeze(takesData ? { postMessage, [Symbol.for("quillora.data")]: true } : { postMessage });
  }
  try {
    Object.defineProperty(window, "webkit", {
      value: freeze({ messageHandlers: freeze(handlers) }),
      writable: false, configurable: false, enumerable: false,
    });
  } catch (e) {}
})

// The bridge's page-world shim and isolated-world relay, exactly as the panel
// injects them for its own message table, in fake worlds: what passes the
// relay, and how media handed over as bytes reach the extension's pipe.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { bridgeWorlds, FakePipe, panelScripts } from "./fake-worlds.mjs";
import { settle, stateOf, until } from "./fake-panel.mjs";

const scripts = panelScripts();
const post = (world, body) => world.window.webkit.messageHandlers[scripts.channel].postMessage(body);

describe("the relay", () => {
  it("passes a message on only from the trusted origin's top document, and settles every post", async () => {
    const cases = [
      { name: "trusted top document", origin: scripts.trustedOrigin, top: true, passes: true },
      { name: "another origin", origin: "https://evil.example", top: true, passes: false },
      { name: "the trusted host over http", origin: scripts.trustedOrigin.replace("https:", "http:"), top: true, passes: false },
      { name: "an opaque origin", origin: "null", top: true, passes: false },
      { name: "not the top document", origin: scripts.trustedOrigin, top: false, passes: false },
    ];
    for (const { name, origin, top, passes } of cases) {
      const pipe = new FakePipe(1 << 20);
      const world = bridgeWorlds(scripts, { origin, top, pipe });
      const link = post(world, { type: "open-external", url: "https://quillora.example/help" });
      const bytes = post(world, { type: "import-media", ackId: "a1", name: "a.bin", data: new Uint8Array([1, 2, 3]) });
      const text = post(world, { type: "import-media", ackId: "a2", name: "b.bin", base64: "A".repeat(scripts.largeThreshold) });
      assert.equal(await link, undefined, name);
      assert.equal(await bytes, undefined, name);
      assert.equal(await text, undefined, name);
      await settle();
      assert.deepEqual(world.posted, passes ? [{ type: "open-external", url: "https://quillora.example/help" }] : [], name);
      assert.equal(pipe.transfers.size, passes ? 1 : 0, `${name}: transfers opened`);
      assert.equal(world.largeTexts.length, passes ? 1 : 0, `${name}: large texts handed over`);
    }
  });

  it("passes on only the members the router's table reads, as plain values", async () => {
    const world = bridgeWorlds(scripts);
    const types = Object.keys(scripts.membersRead);
    assert.ok(types.includes("auth-save") && types.includes("import-media"), "the panel's own table");
    for (const type of types) {
      const body = { type, unread: "never leaves", nested: { a: 1 } };
      const expected = { type };
      // Bytes only where the shim hands them to a pipe, and there is none here.
      const members = scripts.membersRead[type].filter((member) => member !== scripts.dataMembers[type]);
      members.forEach((member, i) => {
        // Every other member is an array: not passed, as no handler reads one.
        body[member] = i % 2 ? [member] : `${member}-value`;
        if (i % 2 === 0) expected[member] = `${member}-value`;
      });
      await post(world, body);
      assert.deepEqual(world.posted.pop(), expected, type);
    }
    // Bodies the table does not know go nowhere, and their posts settle.
    for (const body of [{ type: "unknown" }, { url: "https://quillora.example/" }, ["open-external"], "open-external", 7, null]) {
      assert.equal(await post(world, body), undefined);
    }
    assert.deepEqual(world.posted, []);
    // A body that cannot be posted (a function) is never taken, as in WebKit: its promise never settles.
    const refused = post(world, { type: "open-external", url: () => 1 });
    await settle();
    assert.equal((await stateOf(refused)).state, "pending");
    await assert.rejects(world.window.webkit.messageHandlers[scripts.channel].postMessage(), TypeError);
  });

  it("hands a large text to the extension with the rest of the message, and only then", async () => {
    const pipe = new FakePipe(1 << 20);
    const world = bridgeWorlds(scripts, { pipe });
    const text = "QUJD".repeat(scripts.largeThreshold / 4);
    await post(world, { type: "upload-put", ackId: "u1", url: "https://x/", contentType: "video/mp4", base64: text, extra: 1 });
    await post(world, { type: "import-media", ackId: "i1", name: "a.bin", base64: "QUJD" });
    assert.equal(world.largeTexts.length, 1);
    assert.deepEqual(world.largeTexts[0].envelope, {
      channel: scripts.channel,
      body: { type: "upload-put", ackId: "u1", url: "https://x/", contentType: "video/mp4", base64: null },
    });
    assert.ok(world.largeTexts[0].text === text, "the text itself");
    assert.deepEqual(world.posted, [{ type: "import-media", ackId: "i1", name: "a.bin", base64: "QUJD" }]);
  });
});

// Feeds the pipe of transfer `id` to the panel as fast as it fills, until the
// transfer ends.
async function drain(pipe, id) {
  await until(() => pipe.transfer(id));
  const t = pipe.transfer(id);
  while (!t.finished && !t.abandoned) {
    pipe.take(id);
    await new Promise((resolve) => setImmediate(resolve));
  }
  pipe.take(id);
}

function pattern(size, seed = 7) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + seed + (i >> 8)) & 0xff;
  return bytes;
}

describe("media as bytes", () => {
  it("a stream goes through the pipe in order, read no faster than the panel takes it", async () => {
    const pipe = new FakePipe(16);
    const world = bridgeWorlds(scripts, { pipe });
    const chunks = Array.from({ length: 8 }, (_, i) => pattern(10, i));
    let pulls = 0;
    const stream = new ReadableStream({
      pull(controller) {
        if (pulls < chunks.length) controller.enqueue(chunks[pulls]);
        else controller.close();
        pulls++;
      },
    }, { highWaterMark: 0 });
    const posted = post(world, { type: "import-media", ackId: "s1", name: "s.bin", data: stream, size: 80 });
    assert.equal(await posted, undefined, "the post settles before the bytes went");
    await settle();
    const t = pipe.transfer(1);
    assert.deepEqual(t.envelope, { channel: scripts.channel, body: { type: "import-media", ackId: "s1", name: "s.bin", data: null } });
    assert.equal(t.size, 80, "the stated size");
    // The pipe is full and nobody takes: the shim waits, and reads nothing more.
    assert.equal(t.held, 16);
    assert.ok(pulls <= 3, `pulled ${pulls} chunks into a pipe of 16 bytes`);
    await drain(pipe, 1);
    assert.ok(t.finished && !t.abandoned);
    assert.ok(t.mostHeld <= 16);
    assert.deepEqual(pipe.bytes(1), Buffer.concat(chunks));
  });

  it("a buffer, a view and a Response go whole; a bad chunk or a page that goes abandons the transfer", async () => {
    const pipe = new FakePipe(1 << 10);
    const world = bridgeWorlds(scripts, { pipe });
    const whole = pattern(5000);
    const cases = [
      [whole.buffer, whole],
      [new Uint16Array(whole.buffer, 2, 100), whole.subarray(2, 202)],
      [new DataView(whole.buffer, 1, 3), whole.subarray(1, 4)],
      [new Response(whole), whole],
    ];
    for (const [data] of cases) await post(world, { type: "upload-put", ackId: "u", url: "https://x/", contentType: "a/b", data });
    for (let id = 1; id <= cases.length; id++) await drain(pipe, id);
    cases.forEach(([, bytes], i) => {
      assert.ok(pipe.transfer(i + 1).finished, `case ${i}`);
      assert.deepEqual(pipe.bytes(i + 1), Buffer.from(bytes), `case ${i}`);
    });
    assert.deepEqual([1, 2, 3].map((id) => pipe.transfer(id).size), [5000, 200, 3], "sizes known beforehand");

    const notBytes = new ReadableStream({ start: (c) => { c.enqueue(pattern(4)); c.enqueue("text"); c.close(); } });
    await post(world, { type: "import-media", ackId: "b", name: "b.bin", data: notBytes });
    await until(() => pipe.transfer(5)?.abandoned);
    assert.equal(pipe.transfer(5).finished, false);

    let cancelled = false;
    const endless = new ReadableStream({ pull: (c) => c.enqueue(pattern(100)), cancel: () => { cancelled = true; } });
    await post(world, { type: "import-media", ackId: "e", name: "e.bin", data: endless });
    await until(() => pipe.transfer(6)?.held === 1 << 10);
    world.window.dispatchEvent(new Event("pagehide"));
    await until(() => cancelled);
    assert.ok(pipe.transfer(6).abandoned && !pipe.transfer(6).finished);
  });

  it("a Blob is read by the shim's own functions, a few pieces at a time, each freed once written", async () => {
    // Counts the reads the shim makes and the buffers it detaches: installed
    // before the shim takes the engine's functions (Node may lack transfer).
    const { slice, arrayBuffer } = Blob.prototype;
    const ownTransfer = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, "transfer");
    const detached = [];
    ArrayBuffer.prototype.transfer = function (length) {
      detached.push(this);
      return ownTransfer ? Reflect.apply(ownTransfer.value, this, [length]) : structuredClone(this, { transfer: [this] }).slice(0, length);
    };
    let reading = 0;
    let mostReading = 0;
    let largestPiece = 0;
    Blob.prototype.arrayBuffer = async function () {
      reading++;
      mostReading = Math.max(mostReading, reading);
      largestPiece = Math.max(largestPiece, this.size);
      try {
        return await Reflect.apply(arrayBuffer, this, []);
      } finally {
        reading--;
      }
    };
    const pipe = new FakePipe(1 << 20);
    let world;
    try {
      world = bridgeWorlds(scripts, { pipe });
    } finally {
      Blob.prototype.arrayBuffer = arrayBuffer;
      if (ownTransfer) Object.defineProperty(ArrayBuffer.prototype, "transfer", ownTransfer);
      else delete ArrayBuffer.prototype.transfer;
    }
    const size = (21 << 20) + 3;
    const bytes = pattern(size);
    const file = new File([bytes.subarray(0, 1 << 20), bytes.subarray(1 << 20)], "clip.mp4");
    // What the page does to Blob's methods after the shim ran changes nothing.
    Blob.prototype.slice = () => {
      throw new Error("the page's slice");
    };
    Blob.prototype.arrayBuffer = () => {
      throw new Error("the page's arrayBuffer");
    };
    const pagesBuffer = pattern(3000);
    const pagesChunk = pattern(2000);
    try {
      // Two at once share the reads ahead.
      await post(world, { type: "import-media", ackId: "f", name: "clip.mp4", data: file });
      await post(world, { type: "import-media", ackId: "f2", name: "clip2.mp4", data: file });
      await Promise.all([drain(pipe, 1), drain(pipe, 2)]);
      await post(world, { type: "import-media", ackId: "g", name: "g.bin", data: pagesBuffer });
      await drain(pipe, 3);
      const stream = new ReadableStream({ start: (c) => { c.enqueue(pagesChunk); c.close(); } });
      await post(world, { type: "import-media", ackId: "h", name: "h.bin", data: stream });
      await drain(pipe, 4);
    } finally {
      Object.assign(Blob.prototype, { slice, arrayBuffer });
    }
    for (const id of [1, 2]) {
      const t = pipe.transfer(id);
      assert.ok(t.finished && !t.abandoned);
      assert.equal(t.size, size);
      assert.ok(pipe.bytes(id).equals(Buffer.from(bytes)), "the file's bytes in order");
    }
    // Eight reads ahead for the document, and one for a transfer that has none.
    assert.ok(mostReading <= 9 && largestPiece <= 2 << 20, `${mostReading} reads of up to ${largestPiece} bytes at once`);
    const pieces = 2 * Math.ceil(size / largestPiece);
    assert.equal(detached.length, pieces, "each piece freed once written");
    assert.ok(detached.every((buffer) => buffer.byteLength === 0 && !pipe.pinned.has(buffer)),
      "pieces the extension pinned cannot be freed");
    // The page's own buffers are never taken from it.
    assert.ok(pipe.transfer(3).finished && pipe.transfer(4).finished);
    assert.equal(pagesBuffer.byteLength, 3000);
    assert.equal(pagesChunk.byteLength, 2000);
  });
});

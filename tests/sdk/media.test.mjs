// Media as bytes: where the panel offers it the library posts "data" (with
// its size), reports progress and stops the bytes on abort; elsewhere it
// sends Base64 text as before.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { createBridge } from "../../sdk/quillora-bridge.js";
import { answer, fakeWindow, importAck, settle, uploadAck } from "./fake-panel.mjs";

// A window whose channel takes bytes; posted bodies are kept as they are
// (streams cannot be cloned).
function bytesWindow() {
  const posted = [];
  const handler = {
    postMessage(body) {
      posted.push(body);
      return Promise.resolve();
    },
    [Symbol.for("quillora.data")]: true,
  };
  return { win: { webkit: { messageHandlers: { quillora: handler } } }, posted };
}

function streamOf(chunks) {
  const queue = chunks.map((chunk) => Uint8Array.from(chunk));
  return new ReadableStream({ pull: (c) => (queue.length ? c.enqueue(queue.shift()) : c.close()) }, { highWaterMark: 0 });
}

async function readAll(stream) {
  const reader = stream.getReader();
  const bytes = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return bytes;
    bytes.push(...value);
  }
}

describe("where the panel takes bytes", () => {
  it("every kind of media goes as data, with the size it knows or is given", async () => {
    const { win, posted } = bytesWindow();
    const bridge = createBridge(win);
    const bytes = Uint8Array.from([1, 2, 3, 4]);
    const cases = [
      [bytes, 4],
      [bytes.buffer, 4],
      [new DataView(bytes.buffer, 1, 2), 2],
      [new Blob([bytes]), 4],
      [streamOf([[1, 2]]), undefined],
      [new Response(bytes), undefined],
      [new Response(streamOf([[9]]), { headers: { "Content-Length": "1" } }), 1],
    ];
    for (const [data] of cases) bridge.importMedia("a.bin", data);
    bridge.importMedia("sized.bin", streamOf([[1]]), { size: 1 });
    bridge.importMedia("text.bin", "AQID");
    await settle();
    assert.equal(posted.length, cases.length + 2);
    cases.forEach(([data, size], i) => {
      assert.equal(posted[i].data, data, `case ${i}: the media itself, not a copy`);
      assert.equal(posted[i].size, size, `case ${i}`);
      assert.equal("base64" in posted[i], false);
    });
    assert.equal(posted[cases.length].size, 1);
    assert.deepEqual(posted[cases.length + 1], { type: "import-media", ackId: posted[cases.length + 1].ackId, name: "text.bin", base64: "AQID" });
  });

  it("an upload of a stream without a length is refused before anything is posted", async () => {
    const { win, posted } = bytesWindow();
    const bridge = createBridge(win);
    await assert.rejects(bridge.uploadPut("https://quillora.example/u", "video/mp4", streamOf([[1]])), TypeError);
    const sized = bridge.uploadPut("https://quillora.example/u", "video/mp4", streamOf([[1]]), { size: 1 });
    await settle();
    assert.equal(posted.length, 1);
    assert.equal(posted[0].size, 1);
    answer(win, uploadAck(posted[0].ackId, true, 200));
    assert.deepEqual(await sized, { ok: true, status: 200 });
  });

  it("reports the bytes handed over and gives the same bytes", async () => {
    const { win, posted } = bytesWindow();
    const bridge = createBridge(win);
    const progress = [];
    const result = bridge.importMedia("p.bin", new Blob([Uint8Array.from([1, 2, 3])]), {
      onProgress: (done, total) => progress.push([done, total]),
    });
    await settle();
    assert.equal(posted[0].size, 3);
    assert.deepEqual(await readAll(posted[0].data), [1, 2, 3]);
    assert.deepEqual(progress, [[3, 3]]);
    const unknown = [];
    bridge.importMedia("q.bin", streamOf([[1], [2, 3]]), { onProgress: (done, total) => unknown.push([done, total]) });
    await settle();
    assert.deepEqual(await readAll(posted[1].data), [1, 2, 3]);
    assert.deepEqual(unknown, [[1, null], [3, null]]);
    answer(win, importAck(posted[0].ackId, true));
    assert.equal(await result, true);
  });

  it("a watched Blob is read a few pieces ahead into one buffer, each piece freed once copied", async () => {
    const { win, posted } = bytesWindow();
    const bridge = createBridge(win);
    const size = (9 << 20) + 5;
    const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 13 + (i >> 12)) & 0xff);
    const { arrayBuffer } = Blob.prototype;
    const ownTransfer = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, "transfer");
    let reading = 0;
    let mostReading = 0;
    const pieces = [];
    Blob.prototype.arrayBuffer = async function () {
      mostReading = Math.max(mostReading, ++reading);
      try {
        const piece = await Reflect.apply(arrayBuffer, this, []);
        pieces.push(piece);
        return piece;
      } finally {
        reading--;
      }
    };
    if (!ownTransfer) {
      // Node before 21 has no ArrayBuffer.prototype.transfer; WebKit has.
      ArrayBuffer.prototype.transfer = function (length) {
        return structuredClone(this, { transfer: [this] }).slice(0, length);
      };
    }
    try {
      bridge.importMedia("w.bin", new Blob([bytes]), { onProgress: () => undefined });
      await settle();
      const reader = posted[0].data.getReader();
      const got = [];
      const buffers = new Set();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        buffers.add(value.buffer);
        // Copied before the next read, as the panel's side writes a chunk out first.
        got.push(Buffer.from(value));
      }
      assert.ok(Buffer.concat(got).equals(Buffer.from(bytes)));
      assert.equal(buffers.size, 1, "one buffer handed over again and again");
      assert.ok(mostReading >= 2 && mostReading <= 3, `${mostReading} reads at once`);
      assert.equal(pieces.length, 3);
      assert.ok(pieces.every((piece) => piece.byteLength === 0), "each piece freed once copied");
    } finally {
      Blob.prototype.arrayBuffer = arrayBuffer;
      if (!ownTransfer) delete ArrayBuffer.prototype.transfer;
    }
  });

  it("an abort stops the bytes: the stream handed over errors at once", async () => {
    const { win, posted } = bytesWindow();
    const bridge = createBridge(win);
    const controller = new AbortController();
    // A source that never ends.
    const endless = new ReadableStream({ pull: () => new Promise(() => undefined) });
    const result = bridge.importMedia("e.bin", endless, { signal: controller.signal });
    await settle();
    const reader = posted[0].data.getReader();
    const read = reader.read();
    controller.abort();
    await assert.rejects(read, { name: "AbortError" });
    await assert.rejects(result, { name: "AbortError" });
  });
});

describe("where the panel takes no bytes", () => {
  it("streams and responses are read whole and sent as Base64 text", async () => {
    const { win, posted } = fakeWindow();
    const bridge = createBridge(win);
    bridge.importMedia("s.bin", streamOf([[1, 2], [3]]));
    bridge.importMedia("r.bin", new Response(Uint8Array.from([4, 5])));
    await settle(50);
    assert.deepEqual(
      posted.map((body) => [body.base64, "data" in body]),
      [["AQID", false], ["BAU=", false]],
    );
  });
});

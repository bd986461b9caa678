// Bytes become exactly the Base64 text Node's own encoder gives: every length
// and byte value, a view's own bytes only, Blobs, and 64 MiB in one call.
import assert from "node:assert/strict";
import { randomFillSync } from "node:crypto";
import { describe, it } from "node:test";

import { bytesToBase64, createBridge } from "../../sdk/quillora-bridge.js";
import { fakeWindow, until } from "./fake-panel.mjs";

const reference = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString("base64");

function randomBytes(length) {
  const bytes = new Uint8Array(length);
  for (let offset = 0; offset < length; offset += 1 << 16) {
    randomFillSync(bytes, offset, Math.min(1 << 16, length - offset));
  }
  return bytes;
}

// Runs `body` with a global property replaced (or removed), then puts it back.
async function withGlobal(object, name, value, body) {
  const saved = Object.getOwnPropertyDescriptor(object, name);
  if (value === undefined) delete object[name];
  else Object.defineProperty(object, name, { value, configurable: true, writable: true });
  try {
    return await body();
  } finally {
    if (saved) Object.defineProperty(object, name, saved);
    else delete object[name];
  }
}

// The library's own encoder, also where the engine has Uint8Array.prototype.toBase64.
const ownEncoder = (body) => withGlobal(Uint8Array.prototype, "toBase64", undefined, body);

describe("bytesToBase64", () => {
  it("matches the reference for every short length and every byte value", async () => {
    await ownEncoder(() => {
      const all = Uint8Array.from({ length: 256 }, (_, i) => i);
      assert.equal(bytesToBase64(all), reference(all));
      for (let length = 0; length <= 10; length++) {
        const bytes = all.subarray(250 - length, 250);
        assert.equal(bytesToBase64(bytes), reference(bytes), `length ${length}`);
      }
    });
  });

  it("encodes a view's own bytes only, whatever its type", async () => {
    await ownEncoder(() => {
      const buffer = Uint8Array.from({ length: 64 }, (_, i) => i * 3).buffer;
      const cases = [
        [new Uint8Array(buffer, 5, 7), new Uint8Array(buffer, 5, 7)],
        [new DataView(buffer, 9, 10), new Uint8Array(buffer, 9, 10)],
        [new Uint16Array(buffer, 2, 5), new Uint8Array(buffer, 2, 10)],
        [new Float64Array(buffer, 8, 1), new Uint8Array(buffer, 8, 8)],
        [buffer, new Uint8Array(buffer)],
      ];
      for (const [input, bytes] of cases) {
        assert.equal(bytesToBase64(input), reference(bytes), input.constructor.name);
      }
    });
  });

  it("builds the text in pieces without TextDecoder too", async () => {
    const bytes = randomBytes((3 << 20) + 1);
    await ownEncoder(() => withGlobal(globalThis, "TextDecoder", undefined, () => {
      assert.equal(bytesToBase64(bytes), reference(bytes));
    }));
  });

  it("uses the engine's toBase64 where there is one", async () => {
    const calls = [];
    const engine = function () {
      calls.push(this.length);
      return "from the engine";
    };
    await withGlobal(Uint8Array.prototype, "toBase64", engine, () => {
      assert.equal(bytesToBase64(new Uint16Array(4)), "from the engine");
    });
    assert.deepEqual(calls, [8]);
  });
});

describe("media handed to importMedia and uploadPut", () => {
  it("64 MiB of bytes arrive as exactly their Base64 text", async () => {
    const bytes = randomBytes(64 << 20);
    const { win, posted } = fakeWindow({ post: (body) => void posted.push(body) });
    await ownEncoder(async () => {
      createBridge(win).importMedia("large.bin", bytes);
      await until(() => posted.length === 1);
    });
    assert.equal(posted[0].base64.length, Math.ceil(bytes.length / 3) * 4);
    assert.ok(posted[0].base64 === reference(bytes), "the text differs from the reference");
  });

  it("a Blob arrives as the Base64 text of its bytes", async () => {
    const bytes = randomBytes(100_001);
    const { win, posted } = fakeWindow();
    createBridge(win).uploadPut("https://storage.googleapis.com/b/o", "video/mp4", new Blob([bytes.subarray(0, 3), bytes.subarray(3)]));
    await until(() => posted.length === 1);
    assert.equal(posted[0].base64, reference(bytes));
  });

  it("bytes changed after the call do not change what is sent", async () => {
    const bytes = Uint8Array.of(1, 2, 3);
    const { win, posted } = fakeWindow();
    const bridge = createBridge(win);
    bridge.importMedia("first.bin", new Blob([new Uint8Array(1 << 20)]));
    bridge.importMedia("second.bin", bytes);
    bytes.fill(0);
    await until(() => posted.length === 2);
    assert.equal(posted[1].base64, "AQID");
  });
});

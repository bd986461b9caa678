// Wrong argument types are refused before anything is posted; what the panel
// decides is left to the panel; a caller's time-out or abort ends the wait.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { QuilloraError, createBridge } from "../../sdk/quillora-bridge.js";
import { answer, fakeWindow, importAck, settle, until, uploadAck } from "./fake-panel.mjs";

const endpoint = "https://auth.quillora.example/token";
const target = "https://storage.googleapis.com/bucket/object";

describe("wrong argument types", () => {
  it("are refused with a TypeError that names the argument, and nothing is posted", async () => {
    const cases = [
      ["openExternal(5)", (b) => b.openExternal(5), /url must be a string, not a number/],
      ["openExternal()", (b) => b.openExternal(), /url must be a string, not undefined/],
      ["importMedia name", (b) => b.importMedia(7, "YQ=="), /name must be a string/],
      ["importMedia data number", (b) => b.importMedia("a.txt", 5), /data must be .*not a number/],
      ["importMedia data null", (b) => b.importMedia("a.txt", null), /data must be .*not null/],
      ["importMedia data array", (b) => b.importMedia("a.txt", [1, 2]), /data must be .*not an array/],
      ["importMedia data object", (b) => b.importMedia("a.txt", {}), /data must be .*not an object/],
      ["uploadPut url", (b) => b.uploadPut(new URL(target), "", ""), /url must be a string, not a URL/],
      ["uploadPut contentType", (b) => b.uploadPut(target, undefined, ""), /contentType must be a string/],
      ["uploadPut data", (b) => b.uploadPut(target, "", true), /data must be .*not a boolean/],
      ["auth.save nothing", (b) => b.auth.save(), /session must be an object, not undefined/],
      ["auth.save string", (b) => b.auth.save("token"), /session must be an object, not a string/],
      ["auth.save refreshToken", (b) => b.auth.save({ refreshToken: 1, tokenEndpoint: endpoint }), /refreshToken must be a string/],
      ["auth.save no endpoint", (b) => b.auth.save({ refreshToken: "r" }), /tokenEndpoint must be a string, not undefined/],
      ["auth.save clientId", (b) => b.auth.save({ refreshToken: "r", tokenEndpoint: endpoint, clientId: 7 }), /clientId must be a string/],
      ["options string", (b) => b.auth.refresh("fast"), /options must be an object/],
      ["timeout negative", (b) => b.importMedia("a.txt", "YQ==", { timeout: -1 }), /timeout/],
      ["timeout zero", (b) => b.auth.signOut({ timeout: 0 }), /timeout/],
      ["timeout NaN", (b) => b.auth.refresh({ timeout: NaN }), /timeout/],
      ["timeout text", (b) => b.auth.refresh({ timeout: "100" }), /timeout/],
      ["signal", (b) => b.auth.refresh({ signal: { aborted: false } }), /signal must be an AbortSignal/],
    ];
    for (const [name, call, message] of cases) {
      const { win, posted } = fakeWindow();
      const bridge = createBridge(win);
      let outcome;
      try {
        outcome = call(bridge);
      } catch (error) {
        outcome = Promise.reject(error);
      }
      await assert.rejects(Promise.resolve(outcome), (error) => {
        assert.ok(error instanceof TypeError, name);
        assert.match(error.message, message, name);
        return true;
      });
      await settle();
      assert.deepEqual(posted, [], name);
    }
  });

  it("leave every value of the right type for the panel to judge", async () => {
    const { win, posted } = fakeWindow();
    const bridge = createBridge(win);
    bridge.openExternal("http://elsewhere.example/");
    bridge.importMedia("../no/such name?.mp4", "not Base64 at all");
    bridge.uploadPut("ftp://user:pw@host/", "", "");
    bridge.auth.save({ refreshToken: "", tokenEndpoint: "http://auth.quillora.example/" });
    await settle();
    assert.deepEqual(
      posted.map(({ ackId, ...rest }) => rest),
      [
        { type: "open-external", url: "http://elsewhere.example/" },
        { type: "import-media", name: "../no/such name?.mp4", base64: "not Base64 at all" },
        { type: "upload-put", url: "ftp://user:pw@host/", contentType: "", base64: "" },
        { type: "auth-save", refreshToken: "", tokenEndpoint: "http://auth.quillora.example/" },
      ],
    );
  });
});

describe("waiting", () => {
  it("ends at the caller's time-out; the late answer is dropped", async () => {
    const { win, posted } = fakeWindow();
    const seen = [];
    win.__quilloraImportAck = (...args) => seen.push(args);
    const bridge = createBridge(win);
    const importing = bridge.importMedia("a.txt", "YQ==", { timeout: 20 });
    await assert.rejects(importing, (error) => {
      assert.ok(error instanceof QuilloraError);
      assert.equal(error.code, "timeout");
      assert.match(error.message, /20 ms/);
      return true;
    });
    answer(win, importAck(posted[0].ackId, true));
    assert.deepEqual(seen, []);
  });

  it("an answer in time settles the promise and stops its timer", async () => {
    // A timer left running would keep this test's process alive for a day.
    const { win, posted } = fakeWindow();
    const uploading = createBridge(win).uploadPut(target, "", "", { timeout: 86_400_000 });
    await settle();
    answer(win, uploadAck(posted[0].ackId, true, 200));
    assert.deepEqual(await uploading, { ok: true, status: 200 });
  });

  it("ends when the caller's signal aborts, before or after the post", async () => {
    const { win, posted } = fakeWindow();
    const bridge = createBridge(win);

    const early = new AbortController();
    early.abort();
    await assert.rejects(bridge.auth.refresh({ signal: early.signal }), { name: "AbortError" });
    const blob = new Blob(["never read"]);
    let read = false;
    blob.arrayBuffer = () => {
      read = true;
      return Blob.prototype.arrayBuffer.call(blob);
    };
    await assert.rejects(bridge.importMedia("a.txt", blob, { signal: early.signal }), { name: "AbortError" });
    await settle();
    assert.equal(posted.length, 0, "an aborted signal posts nothing");
    assert.equal(read, false, "an aborted signal reads nothing");

    const late = new AbortController();
    const refreshing = bridge.auth.refresh({ signal: late.signal });
    await settle();
    assert.equal(posted.length, 1);
    late.abort(new Error("user left"));
    await assert.rejects(refreshing, { message: "user left" });

    // Aborted while its file was still being read: never posted.
    const reading = new AbortController();
    const importing = bridge.importMedia("big.bin", new Blob([new Uint8Array(1 << 20)]), { signal: reading.signal });
    reading.abort();
    await assert.rejects(importing, { name: "AbortError" });
    // Messages leave in order: once a later one is out, the file's turn has passed.
    bridge.auth.signOut();
    await until(() => posted.length === 2);
    assert.deepEqual(
      posted.map((body) => body.type),
      ["auth-refresh", "auth-sign-out"],
    );
  });
});

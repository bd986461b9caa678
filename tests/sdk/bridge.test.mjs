// The library against a fake window: ids, one pending promise per id, the
// answers as values and errors, and chaining with the page's own functions.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { QuilloraError, createBridge } from "../../sdk/quillora-bridge.js";
import { answer, authAck, fakeWindow, importAck, settle, stateOf, until, uploadAck } from "./fake-panel.mjs";

describe("ids", () => {
  it("are letters, digits and hyphens only, unique across calls and bridges of one window", async () => {
    const { win, posted } = fakeWindow();
    const first = createBridge(win);
    const second = createBridge(win);
    for (let i = 0; i < 100; i++) {
      for (const bridge of [first, second]) {
        bridge.importMedia("a.txt", "YQ==");
        bridge.uploadPut("https://quillora.example/u", "text/plain", "YQ==");
        bridge.auth.refresh();
      }
    }
    await settle();
    const ids = posted.map((body) => body.ackId);
    assert.equal(ids.length, 600);
    // What the panel's ack-id filter returns unchanged.
    for (const id of ids) assert.match(id, /^[A-Za-z0-9-]+$/);
    assert.equal(new Set(ids).size, ids.length);
  });
});

describe("answers", () => {
  it("settle the promise of their own id, in whatever order they come", async () => {
    const { win, posted } = fakeWindow();
    const bridge = createBridge(win);
    const a = bridge.importMedia("a.mp4", "YQ==");
    const b = bridge.importMedia("b.mp4", "Yg==");
    const c = bridge.uploadPut("https://quillora.example/u", "video/mp4", "Yw==");
    await settle();
    const [idA, idB, idC] = posted.map((body) => body.ackId);

    answer(win, importAck(idB, false));
    assert.deepEqual(await stateOf(a), { state: "pending" });
    assert.deepEqual(await stateOf(b), { state: "resolved", value: false });
    answer(win, uploadAck(idC, true, 201));
    answer(win, importAck(idA, true));
    assert.equal(await a, true);
    assert.deepEqual(await c, { ok: true, status: 201 });
  });

  it("of another kind, or repeated, change nothing", async () => {
    const { win, posted } = fakeWindow();
    const bridge = createBridge(win);
    const seen = [];
    win.__quilloraImportAck = (...args) => seen.push(args);
    const upload = bridge.uploadPut("https://quillora.example/u", "", "");
    await settle();
    const id = posted[0].ackId;
    answer(win, importAck(id, true));
    answer(win, authAck(id, true, ""));
    assert.deepEqual(await stateOf(upload), { state: "pending" });
    answer(win, uploadAck(id, false, 403));
    assert.deepEqual(await upload, { ok: false, status: 403 });
    answer(win, uploadAck(id, true, 200));
    // The library's ids are never handed to the page's own function.
    assert.deepEqual(seen, []);
  });

  it("of the session become values, and failures errors with the panel's text", async () => {
    const tricky = "quote ' double \" backslash \\ line\nbreak";
    const cases = [
      { call: (b) => b.auth.save({ refreshToken: "r", tokenEndpoint: "https://auth.quillora.example/t" }), ok: true, text: "", value: undefined },
      { call: (b) => b.auth.save({ refreshToken: "", tokenEndpoint: "x" }), ok: false, text: "Invalid auth save payload" },
      { call: (b) => b.auth.save({ refreshToken: "r", tokenEndpoint: "https://auth.quillora.example/t" }), ok: false, text: "Keychain write failed" },
      { call: (b) => b.auth.refresh(), ok: true, text: "null", value: null },
      {
        call: (b) => b.auth.refresh(),
        ok: true,
        text: '{"accessToken":"at-1","expiresAt":1700003600250}',
        value: { accessToken: "at-1", expiresAt: 1700003600250 },
      },
      { call: (b) => b.auth.refresh(), ok: false, text: "Token refresh failed (HTTP 401)" },
      { call: (b) => b.auth.refresh(), ok: false, text: "Token refresh transport error" },
      { call: (b) => b.auth.refresh(), ok: false, text: tricky },
      { call: (b) => b.auth.signOut(), ok: true, text: "", value: undefined },
    ];
    for (const testCase of cases) {
      const { win, posted } = fakeWindow();
      const promise = testCase.call(createBridge(win));
      await settle();
      answer(win, authAck(posted[0].ackId, testCase.ok, testCase.text));
      if (testCase.ok) {
        assert.deepEqual(await promise, testCase.value, testCase.text);
      } else {
        await assert.rejects(promise, (error) => {
          assert.ok(error instanceof QuilloraError);
          assert.equal(error.code, "panel");
          assert.equal(error.message, testCase.text);
          return true;
        });
      }
    }
  });
});

describe("bodies", () => {
  it("carry the message's keys and nothing of the library's own", async () => {
    const { win, posted } = fakeWindow();
    const bridge = createBridge(win);
    bridge.openExternal("https://www.quillora.example/help");
    bridge.importMedia("clip.mp4", "AAECAw==");
    bridge.uploadPut("https://storage.googleapis.com/b/o?sig=1", "video/mp4", "AAECAw==");
    bridge.auth.save({ refreshToken: "r1", tokenEndpoint: "https://auth.quillora.example/token" });
    bridge.auth.save({ refreshToken: "r2", tokenEndpoint: "https://auth.quillora.example/token", clientId: "c", extra: 1 });
    bridge.auth.refresh();
    bridge.auth.signOut();
    await settle();
    const withoutIds = posted.map(({ ackId, ...rest }) => rest);
    assert.deepEqual(withoutIds, [
      { type: "open-external", url: "https://www.quillora.example/help" },
      { type: "import-media", name: "clip.mp4", base64: "AAECAw==" },
      { type: "upload-put", url: "https://storage.googleapis.com/b/o?sig=1", contentType: "video/mp4", base64: "AAECAw==" },
      { type: "auth-save", refreshToken: "r1", tokenEndpoint: "https://auth.quillora.example/token" },
      { type: "auth-save", refreshToken: "r2", tokenEndpoint: "https://auth.quillora.example/token", clientId: "c" },
      { type: "auth-refresh" },
      { type: "auth-sign-out" },
    ]);
    // A link is never answered, so it carries no id.
    assert.equal("ackId" in posted[0], false);
    for (const body of posted.slice(1)) assert.equal(typeof body.ackId, "string");
  });

  it("leave in the order of the calls, also behind a file that is still being read", async () => {
    const { win, posted } = fakeWindow();
    const bridge = createBridge(win);
    bridge.importMedia("first.bin", new Blob([new Uint8Array(3 << 20)]));
    bridge.importMedia("second.bin", "AA==");
    bridge.openExternal("https://quillora.example/");
    bridge.auth.signOut();
    await until(() => posted.length === 4);
    assert.deepEqual(
      posted.map((body) => body.name ?? body.type),
      ["first.bin", "second.bin", "open-external", "auth-sign-out"],
    );
  });
});

describe("chaining with the page's own acknowledgement functions", () => {
  // Answers for ids the library did not make reach the page's function exactly once.
  async function check(win, posted, bridge, pageCalls) {
    const mine = bridge.importMedia("a.txt", "YQ==");
    await settle();
    answer(win, importAck("page-7", true));
    answer(win, importAck(posted.at(-1).ackId, true));
    assert.equal(await mine, true);
    assert.deepEqual(pageCalls, [["page-7", true]]);
  }

  it("keeps a function the page had before", async () => {
    const { win, posted } = fakeWindow();
    const calls = [];
    win.__quilloraImportAck = (...args) => calls.push(args);
    await check(win, posted, createBridge(win), calls);
  });

  it("takes a function the page assigns later as its own, not as a replacement", async () => {
    const { win, posted } = fakeWindow();
    const bridge = createBridge(win);
    const calls = [];
    win.__quilloraImportAck = (...args) => calls.push(args);
    await check(win, posted, bridge, calls);
  });

  it("ends the answer when the page's later function passes it back to the one it found", async () => {
    const { win, posted } = fakeWindow();
    const bridge = createBridge(win);
    const calls = [];
    const previous = win.__quilloraImportAck;
    win.__quilloraImportAck = (id, ok) => {
      calls.push([id, ok]);
      if (!id.startsWith("page-")) previous(id, ok);
    };
    const mine = bridge.importMedia("a.txt", "YQ==");
    await settle();
    answer(win, importAck("other-1", false));
    answer(win, importAck(posted[0].ackId, true));
    assert.equal(await mine, true);
    assert.deepEqual(calls, [["other-1", false]]);
  });

  it("works with a page's global var, also one assigned again later", async () => {
    const { win, posted } = fakeWindow();
    const calls = [];
    // What a classic script's top-level `var` or `function` makes.
    Object.defineProperty(win, "__quilloraImportAck", {
      value: (...args) => calls.push(["old", ...args]),
      writable: true,
      enumerable: true,
      configurable: false,
    });
    const bridge = createBridge(win);
    win.__quilloraImportAck = (...args) => calls.push(["new", ...args]);
    const mine = bridge.importMedia("a.txt", "YQ==");
    await settle();
    answer(win, importAck(posted[0].ackId, true));
    answer(win, importAck("page-1", true));
    assert.equal(await mine, true);
    assert.deepEqual(calls, [["new", "page-1", true]]);
  });

  it("says so when the page has fixed the function for good", async () => {
    const { win, posted } = fakeWindow();
    Object.defineProperty(win, "__quilloraUploadAck", { value: () => {}, writable: false, configurable: false });
    const bridge = createBridge(win);
    await assert.rejects(bridge.uploadPut("https://quillora.example/u", "", ""), (error) => {
      assert.ok(error instanceof QuilloraError);
      assert.equal(error.code, "unavailable");
      assert.match(error.message, /__quilloraUploadAck/);
      return true;
    });
    // The other kinds are not affected.
    const imported = bridge.importMedia("a.txt", "YQ==");
    await settle();
    assert.equal(posted.length, 1);
    answer(win, importAck(posted[0].ackId, true));
    assert.equal(await imported, true);
  });

  it("shares the window with a second copy of the library", async () => {
    const { win, posted } = fakeWindow();
    const copy = await import("../../sdk/quillora-bridge.js?second-copy");
    const calls = [];
    win.__quilloraAuthAck = (...args) => calls.push(args);
    const one = createBridge(win).auth.signOut();
    const two = copy.createBridge(win).auth.signOut();
    await settle();
    answer(win, authAck(posted[1].ackId, true, ""));
    answer(win, authAck(posted[0].ackId, true, ""));
    answer(win, authAck("page-2", true, ""));
    assert.equal(await one, undefined);
    assert.equal(await two, undefined);
    assert.deepEqual(calls, [["page-2", true, ""]]);
  });
});

describe("outside the panel", () => {
  it("every call fails clearly and nothing is left waiting", async () => {
    const bridge = createBridge({});
    assert.equal(bridge.isAvailable(), false);
    assert.throws(() => bridge.openExternal("https://quillora.example/"), { name: "QuilloraError", code: "unavailable" });
    for (const promise of [
      bridge.importMedia("a.txt", "YQ=="),
      bridge.uploadPut("https://quillora.example/u", "", ""),
      bridge.auth.save({ refreshToken: "r", tokenEndpoint: "https://auth.quillora.example/t" }),
      bridge.auth.refresh(),
      bridge.auth.signOut(),
    ]) {
      await assert.rejects(promise, { name: "QuilloraError", code: "unavailable" });
    }
  });

  it("a post the channel refuses fails its promise, and a late answer to it is dropped", async () => {
    for (const refuse of [
      () => {
        throw new Error("refused at once");
      },
      () => Promise.reject(new Error("refused later")),
    ]) {
      const bodies = [];
      const { win } = fakeWindow({
        post: (body) => {
          bodies.push(body);
          return refuse();
        },
      });
      const calls = [];
      win.__quilloraAuthAck = (...args) => calls.push(args);
      const refresh = createBridge(win).auth.refresh();
      await assert.rejects(refresh, (error) => {
        assert.ok(error instanceof QuilloraError);
        assert.equal(error.code, "post");
        assert.match(error.cause.message, /^refused/);
        return true;
      });
      answer(win, authAck(bodies[0].ackId, true, "null"));
      assert.deepEqual(calls, []);
    }
  });
});

describe("the TypeScript declarations", () => {
  it("declare exactly what the module exports", async () => {
    const { readFile } = await import("node:fs/promises");
    const module = await import("../../sdk/quillora-bridge.js");
    const declarations = await readFile(new URL("../../sdk/quillora-bridge.d.ts", import.meta.url), "utf8");
    const declared = [...declarations.matchAll(/^export (?:function|const|class) (\w+)/gm)].map((m) => m[1]);
    assert.deepEqual([...new Set(declared)].sort(), Object.keys(module).sort());
  });
});

// The import map the build writes carries the library byte for byte: the
// data: URL decodes to the module's own text.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { it } from "node:test";

it("the import map's data: URL is the module, byte for byte", async () => {
  const path = process.env.QUILLORA_BRIDGE_IMPORTMAP;
  assert.ok(path, "QUILLORA_BRIDGE_IMPORTMAP names the built import map");
  const element = await readFile(path, "utf8");
  const match = /^<script type="importmap">(.*)<\/script>\n$/s.exec(element);
  assert.ok(match, "one import map element");
  const map = JSON.parse(match[1]);
  assert.deepEqual(Object.keys(map.imports), ["./quillora-bridge.js"]);
  const url = map.imports["./quillora-bridge.js"];
  const prefix = "data:text/javascript;charset=utf-8,";
  assert.ok(url.startsWith(prefix));
  // Nothing a URL parser would strip or cut at.
  assert.ok(!/[\t\n\r#?"\\<>]/.test(url), "the URL holds a character it must not");
  const module = await readFile(new URL("../../sdk/quillora-bridge.js", import.meta.url), "utf8");
  assert.ok(decodeURIComponent(url.slice(prefix.length)) === module, "the URL decodes to another text");
});

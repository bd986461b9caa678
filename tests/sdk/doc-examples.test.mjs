// The protocol document's examples stay readable by a test: every block
// fenced as "json page-example" is one JSON object of the documented shape.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { it } from "node:test";

const ACK_FUNCTIONS = ["__quilloraImportAck", "__quilloraUploadAck", "__quilloraAuthAck"];
const TYPES = ["open-external", "import-media", "upload-put", "auth-save", "auth-refresh", "auth-sign-out"];

it("every page-example block is an example a test can post and check", async () => {
  const text = await readFile(new URL("../../docs/page-protocol.md", import.meta.url), "utf8");
  const blocks = [...text.matchAll(/^```json page-example\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  assert.ok(blocks.length > 0, "no examples found");
  const names = new Set();
  const covered = new Set();
  for (const block of blocks) {
    const example = JSON.parse(block);
    assert.equal(typeof example.example, "string");
    assert.ok(!names.has(example.example), `two examples named ${example.example}`);
    names.add(example.example);
    assert.deepEqual(
      Object.keys(example).filter((key) => !["example", "given", "posts", "answers", "then"].includes(key)),
      [],
      example.example,
    );
    assert.ok(Array.isArray(example.posts) && example.posts.length > 0, example.example);
    for (const body of example.posts) {
      assert.ok(TYPES.includes(body.type), `${example.example}: type ${body.type}`);
      covered.add(body.type);
    }
    assert.ok(Array.isArray(example.answers), example.example);
    for (const answer of example.answers) {
      assert.ok(ACK_FUNCTIONS.includes(answer[0]), `${example.example}: ${answer[0]}`);
      assert.equal(typeof answer[1], "string", example.example);
      assert.equal(typeof answer[2], "boolean", example.example);
    }
  }
  assert.deepEqual([...covered].sort(), [...TYPES].sort(), "every message type has an example");
});

// A stand-in for the panel as a page's window sees it: the "quillora" channel
// records what is posted, and answers are the panel's own acknowledgement
// scripts, evaluated against the window.

export function fakeWindow({ post } = {}) {
  const posted = [];
  const win = {
    webkit: {
      messageHandlers: {
        quillora: {
          postMessage(body) {
            if (post) return post(body);
            posted.push(structuredClone(body));
            return Promise.resolve();
          },
        },
      },
    },
  };
  return { win, posted };
}

// The scripts as the panel writes them.
export const importAck = (id, ok) =>
  `window.__quilloraImportAck && window.__quilloraImportAck('${id}', ${ok})`;
export const uploadAck = (id, ok, status) =>
  `window.__quilloraUploadAck && window.__quilloraUploadAck('${id}', ${ok}, ${status})`;
export const authAck = (id, ok, text) =>
  `window.__quilloraAuthAck && window.__quilloraAuthAck.apply(null, ${JSON.stringify([id, ok, text])})`;

export function answer(win, script) {
  // eslint-disable-next-line no-new-func
  new Function("window", script)(win);
}

// Lets every queued step of the library run (reading a Blob takes a few turns).
export async function settle(turns = 20) {
  for (let i = 0; i < turns; i++) await new Promise((resolve) => setImmediate(resolve));
}

// Waits until `condition` holds; the bound only keeps a broken test from hanging.
export async function until(condition, limitMs = 60000) {
  const end = Date.now() + limitMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error("condition never held");
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// The state of a promise without waiting for it.
export async function stateOf(promise) {
  const marker = Symbol("pending");
  const result = await Promise.race([
    promise.then(
      (value) => ({ state: "resolved", value }),
      (error) => ({ state: "rejected", error }),
    ),
    new Promise((resolve) => setImmediate(() => resolve(marker))),
  ]);
  return result === marker ? { state: "pending" } : result;
}

#include "shell/bridge_script.h"

namespace tw::shell {
namespace {

// Runs before any page script. Everything lives in this closure; the page reaches it only through one
// frozen, non-enumerable, non-writable property. The handler reference is taken now, so a page that later
// replaces window.webkit cannot intercept the channel.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tw_ipc;
  if (!handler || window.__TW_IPC__) return;
  const post = handler.postMessage.bind(handler);
  const token = "@TOKEN@";
  const callbacks = new Map();
  let nextId = 1;

  function registerCallback(fn, once = false) {
    const id = nextId++;
    callbacks.set(id, (arg) => {
      if (once) callbacks.delete(id);
      if (typeof fn === "function") fn(arg);
    });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }

  // Native side: each item is [callbackId, argument], delivered in order.
  function run(items) {
    for (const item of items) {
      const cb = callbacks.get(item[0]);
      if (!cb) continue;
      try { cb(item[1]); } catch (e) { queueMicrotask(() => { throw e; }); }
    }
  }

  function rawBytes(args) {
    if (args instanceof ArrayBuffer) return Array.from(new Uint8Array(args));
    if (ArrayBuffer.isView(args)) return Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    return null;
  }

  function settle(answer) {
    const value = JSON.parse(answer.slice(1));
    if (answer.charCodeAt(0) === 49) return value;  // "1": resolved
    throw value;
  }

  function invoke(cmd, args = {}) {
    let message;
    try {
      const bytes = rawBytes(args);
      message = JSON.stringify({ t: token, c: String(cmd), a: bytes === null ? args : bytes, r: bytes !== null });
    } catch (e) {
      return Promise.reject("The arguments of " + String(cmd) + " cannot be sent: " + e.message);
    }
    return post(message).then(settle);
  }

  class Channel {
    #handler = () => {};
    constructor(onmessage) {
      this.id = registerCallback((message) => this.#handler(message));
      if (onmessage) this.#handler = onmessage;
    }
    set onmessage(fn) { this.#handler = fn; }
    get onmessage() { return this.#handler; }
    close() { unregisterCallback(this.id); }
    toJSON() { return "__tw_channel__:" + this.id; }
  }

  Object.defineProperty(window, "__TW_IPC__", {
    value: Object.freeze({ invoke, registerCallback, unregisterCallback, run, Channel }),
    enumerable: false, writable: false, configurable: false,
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string s(kScript);
  const std::string_view placeholder = "@TOKEN@";
  s.replace(s.find(placeholder), placeholder.size(), token);
  return s;
}

}  // namespace tw::shell

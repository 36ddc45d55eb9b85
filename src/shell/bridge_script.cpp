/*
 * Builds the script that WebKit injects into each page before its own scripts run. The script
 * hands the page `invoke`, which posts one message made of a JSON envelope line and a JSON
 * argument line; the reply is settled by its first character, where "1" resolves with the JSON
 * after it and anything else rejects with it. The native side delivers callbacks by calling the
 * runner named after the document's token with [id, argument] pairs, and a `Channel` is sent as
 * "__tw_channel__:" plus its callback id. The same closure also sets the defaults for external
 * links, alert, confirm and drag regions.
 */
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
  // This document's own token, announced before any page script runs under the shell's token, which no page
  // script ever sees. The shell answers only calls bearing the token of the document it shows.
  const random = crypto.getRandomValues.bind(crypto);
  const Bytes = Uint8Array;
  const define = Object.defineProperty;
  let token;
  // The shell's callback scripts call this document's runner by a name made of its token: a script that reaches
  // another document (the web process may show the next one before the shell knows) finds nothing by that name,
  // and no page can catch the lookup of a name it does not know.
  let runner;
  function announce() {
    const bytes = random(new Bytes(16));
    let t = "";
    for (let i = 0; i < 16; i++) t += "0123456789abcdef"[bytes[i] >> 4] + "0123456789abcdef"[bytes[i] & 15];
    token = t;
    if (runner) delete window[runner];
    runner = "__TW_IPC_" + token;
    define(window, runner, { value: run, enumerable: false, writable: false, configurable: true });
    // Written out by hand, so that no function a page script may have replaced sees the shell's token.
    post('{"t":"@TOKEN@","h":"' + token + '"}').catch(() => {});
  }
  announce();
  // A document brought back from the back-forward cache is shown anew, and its old token went when it left.
  window.addEventListener("pageshow", (event) => { if (event.isTrusted && event.persisted) announce(); });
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
      // The envelope, then the arguments on a line of their own, so a command's arguments are decoded only in
      // its task, off the main thread. JSON text never holds a raw line break.
      const body = JSON.stringify(bytes === null ? args : bytes) ?? "{}";
      message = JSON.stringify({ t: token, c: String(cmd), r: bytes !== null }) + "\n" + body;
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
    value: Object.freeze({ invoke, registerCallback, unregisterCallback, Channel }),
    enumerable: false, writable: false, configurable: false,
  });

  // The shell's defaults, in every page and before any of its scripts runs, so that no page has to load them
  // and no click lands before they are in place.
  // A primary-button click that the page did not cancel, made without Alt or Meta, on a link that opens a new
  // window or is clicked with Ctrl or Shift, to an http, https, mailto or tel address, opens outside.
  const externalSchemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  function externalLinkOf(event) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return null;
    const link = event.composedPath().find((n) => n instanceof Element && n.matches("a[href], area[href]"));
    if (!link || !(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return null;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch { return null; }
    return externalSchemes.has(url.protocol) ? url.href : null;
  }
  // On window in the bubbling phase: the link's own handlers and those of its ancestors run (and cancel) first.
  window.addEventListener("click", (event) => {
    const url = externalLinkOf(event);
    if (url === null) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url }).catch(() => {});
  });
  window.alert = (message) => {
    invoke("plugin:dialog|message", { message: String(message ?? "") }).catch(() => {});
  };
  // This window may not ask questions through the dialog plug-in. A page's confirm() expects a yes or no at
  // once, and without the person's yes the answer is no.
  window.confirm = () => false;
  // A press on a drag region asks to move the window; a double click toggles maximise.
  window.addEventListener("mousedown", (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute("data-tw-drag-region")) return;
    const op = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(op, { label: "main" }).catch(() => {});
  });
})();
)JS";

}  // namespace

// Returns the whole script with the shell's token written into the announce message, the only
// message that carries it. The page itself never holds the token as a value. The result depends
// only on `token`, so the same token always gives the same script.
std::string bridge_script(std::string_view token) {
  // A fresh copy each call, so the constant itself keeps its placeholder.
  std::string s(kScript);
  // The placeholder appears exactly once in the script, inside the announce message, so the first
  // match is the one that counts.
  const std::string_view placeholder = "@TOKEN@";
  // The token lands raw inside a JSON string that sits in a single-quoted JavaScript literal. It
  // must therefore hold no quote, backslash or line break, or the announce line stops being valid
  // JSON and the page script breaks. The replacement swaps out only the placeholder's seven
  // characters, so a token of any length fits.
  s.replace(s.find(placeholder), placeholder.size(), token);
  // Handed to WebKit as a user script for every document of the window.
  return s;
}

}  // namespace tw::shell

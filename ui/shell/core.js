// The IPC core: calls, callbacks, channels and resources over the shell's bridge.
const bridge = window.__TW_IPC__;

function missing() {
  return Promise.reject("The shell's IPC bridge is not available on this page.");
}

// Calls a command ("plugin:<name>|<operation>" or one of the program's own) with JSON arguments.
export function invoke(cmd, args = {}) {
  return bridge ? bridge.invoke(cmd, args) : missing();
}

// Registers fn as a callback the native side can call; returns its id.
export function registerCallback(fn, once = false) {
  if (!bridge) throw new Error("The shell's IPC bridge is not available on this page.");
  return bridge.registerCallback(fn, once);
}

export function unregisterCallback(id) {
  if (bridge) bridge.unregisterCallback(id);
}

// A stream of messages from the native side, passed as an argument of a call.
export const Channel = bridge
  ? bridge.Channel
  : class Channel {
      constructor(onmessage) { this.onmessage = onmessage || (() => {}); }
      toJSON() { throw new Error("The shell's IPC bridge is not available on this page."); }
    };

// A native object the page holds by number until it closes it.
export class Resource {
  #rid;
  constructor(rid) { this.#rid = rid; }
  get rid() { return this.#rid; }
  async close() { return invoke("plugin:resources|close", { rid: this.#rid }); }
}

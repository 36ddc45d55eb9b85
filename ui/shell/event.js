// Events from the host (run output, and anything emitted with emit).
import { invoke, registerCallback, unregisterCallback } from "./core.js";

// Calls handler({event, id, payload}) for each event of that name; resolves to a function that stops listening.
export async function listen(event, handler) {
  const callback = registerCallback(handler);
  let eventId;
  try {
    eventId = await invoke("plugin:event|listen", { event, handler: callback });
  } catch (e) {
    unregisterCallback(callback);
    throw e;
  }
  return async () => {
    unregisterCallback(callback);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

// Like listen, for the next event only.
export async function once(event, handler) {
  let stop = null;
  stop = await listen(event, (e) => {
    if (stop) stop();
    handler(e);
  });
  return stop;
}

export function emit(event, payload) {
  return invoke("plugin:event|emit", { event, payload });
}

export function emitTo(target, event, payload) {
  return invoke("plugin:event|emit_to", { target, event, payload });
}

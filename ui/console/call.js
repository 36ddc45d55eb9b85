// Calling the host's commands. Every command settles as {ok: value} or {error}; an error is either the
// family's record {code, message, ...} or, when the bridge itself failed, {code: null, message: its text}.
import { invoke, listen } from "./host.js";

export function toError(rejection) {
  if (rejection && typeof rejection === "object" && typeof rejection.code === "string" && typeof rejection.message === "string")
    return rejection;
  const text = typeof rejection === "string" ? rejection : rejection instanceof Error ? rejection.message : JSON.stringify(rejection);
  return { code: null, message: text };
}

export async function call(command, args = {}) {
  try {
    return { ok: true, value: await invoke(command, args) };
  } catch (rejection) {
    return { ok: false, error: toError(rejection) };
  }
}

// Run ids: letters, digits, "-" and "_", at most 64 characters.
let runCounter = 0;
export function newRunId(prefix) {
  runCounter += 1;
  const random = Math.random().toString(36).slice(2, 10);
  return `${prefix}-${Date.now().toString(36)}-${runCounter}-${random}`;
}

// Subscribes to a run's output before the run starts (lines are not replayed), then calls start().
// Resolves with start()'s outcome; the subscription ends once the caller says the run is over.
export async function withRunEvents(event, onLine, start) {
  let unlisten;
  try {
    unlisten = await listen(event, onLine);
  } catch (rejection) {
    return { outcome: { ok: false, error: toError(rejection) }, stop: async () => {} };
  }
  const outcome = await start();
  return { outcome, stop: unlisten };
}

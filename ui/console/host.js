// The one place that knows how the page reaches the shell: IPC calls, events, the settings store, dialogs and
// the opener. Everything else in the console imports from here.
const ipc = () => {
  const bridge = window.__TW_IPC__;
  if (!bridge) throw "The window's bridge to the host is missing; the console only works inside the application.";
  return bridge;
};

export function invoke(command, args = {}) {
  return ipc().invoke(command, args);
}

// Subscribes to one event; resolves with a function that drops the subscription.
export async function listen(event, onPayload) {
  const bridge = ipc();
  const handler = bridge.registerCallback((e) => onPayload(e.payload));
  let eventId;
  try {
    eventId = await bridge.invoke("plugin:event|listen", { event, handler });
  } catch (e) {
    bridge.unregisterCallback(handler);
    throw e;
  }
  return async () => {
    bridge.unregisterCallback(handler);
    try {
      await bridge.invoke("plugin:event|unlisten", { event, eventId });
    } catch {
      // The page keeps nothing for a registration the shell already dropped.
    }
  };
}

// The shared settings store, opened without auto-saving; callers save after every change.
let storeRid = null;
async function store() {
  if (storeRid === null) storeRid = await invoke("plugin:store|load", { path: "settings.json", options: { autoSave: false } });
  return storeRid;
}

export async function storeGet(key) {
  const [value, exists] = await invoke("plugin:store|get", { rid: await store(), key });
  return exists ? value : undefined;
}

export async function storeSet(key, value) {
  const rid = await store();
  await invoke("plugin:store|set", { rid, key, value });
  await invoke("plugin:store|save", { rid });
}

export async function storeDelete(key) {
  const rid = await store();
  await invoke("plugin:store|delete", { rid, key });
  await invoke("plugin:store|save", { rid });
}

// The native open dialog: a path, or null when the person cancelled.
export async function pickFolder(title, defaultPath) {
  return invoke("plugin:dialog|open", { options: { title, directory: true, multiple: false, defaultPath } });
}

export async function openUrl(url) {
  return invoke("plugin:opener|open_url", { url, with: null });
}

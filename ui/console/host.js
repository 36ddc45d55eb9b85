// The console's one door to the shell: the page bindings in ../shell/, narrowed to what the screens use.
import { invoke } from "../shell/core.js";
import { open } from "../shell/dialog.js";
import { listen as listenEvent } from "../shell/event.js";
import { openUrl as openOutside } from "../shell/opener.js";
import { Store } from "../shell/store.js";

export { invoke };

// Subscribes to one event; resolves with a function that drops the subscription.
export async function listen(event, onPayload) {
  const stop = await listenEvent(event, (e) => onPayload(e.payload));
  return async () => {
    try {
      await stop();
    } catch {
      // The page keeps nothing for a registration the shell already dropped.
    }
  };
}

// The shared settings store, opened without auto-saving; callers save after every change. A failed open is
// tried again on the next use.
let opened = null;
function store() {
  if (opened === null) {
    opened = Store.load("settings.json", { autoSave: false }).catch((e) => {
      opened = null;
      throw e;
    });
  }
  return opened;
}

export async function storeGet(key) {
  return (await store()).get(key);
}

export async function storeSet(key, value) {
  const s = await store();
  await s.set(key, value);
  await s.save();
}

export async function storeDelete(key) {
  const s = await store();
  await s.delete(key);
  await s.save();
}

// The native open dialog: a path, or null when the person cancelled.
export function pickFolder(title, defaultPath) {
  return open({ title, directory: true, multiple: false, defaultPath });
}

export function openUrl(url) {
  return openOutside(url);
}

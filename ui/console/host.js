// The console's one door to the shell: the page bindings in ../shell/, narrowed to what the screens use.
import { invoke } from "../shell/core.js";
import { open } from "../shell/dialog.js";
import { exists } from "../shell/fs.js";
import { listen as listenEvent } from "../shell/event.js";
import { openUrl as openOutside } from "../shell/opener.js";
import { relaunch } from "../shell/process.js";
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
export function pickFolder(title, defaultPath, recursive = false) {
  return open({ title, directory: true, multiple: false, recursive, defaultPath });
}

export { exists };

export function openUrl(url) {
  return openOutside(url);
}

// Closes the window and starts the program again.
export function restart() {
  return relaunch();
}

// The home folder, from the shell's path facility.
export function homeFolder() {
  return invoke("plugin:path|resolve_directory", { directory: "home", path: "" });
}

// "~" and "~/..." name the home folder, as in a terminal.
export async function expandHome(text) {
  if (text !== "~" && !text.startsWith("~/")) return text;
  const home = await homeFolder();
  return text === "~" ? home : `${home.replace(/\/+$/, "")}/${text.slice(2)}`;
}

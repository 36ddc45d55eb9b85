// Native dialogs. Every file or folder picked in open() becomes readable through fs.js.
import { invoke } from "./core.js";

// options: {title, directory, multiple, filters: [{name, extensions}], defaultPath}.
// Resolves to the picked path (an array with multiple), or null when the dialog was dismissed.
export function open(options = {}) {
  return invoke("plugin:dialog|open", { options });
}

// options: {title, filters, defaultPath}. The chosen path, or null.
export function save(options = {}) {
  return invoke("plugin:dialog|save", { options });
}

// options: {title, kind: "info" | "warning" | "error", okLabel}. Resolves when the box is closed.
export function message(text, options = {}) {
  const o = typeof options === "string" ? { title: options } : options;
  return invoke("plugin:dialog|message", { message: String(text), ...o });
}

// A yes/no question; this window's permissions refuse it.
export function confirm(text, options = {}) {
  const o = typeof options === "string" ? { title: options } : options;
  return invoke("plugin:dialog|confirm", { message: String(text), ...o });
}

// Links in the desktop's default program, files in the file manager.
import { invoke } from "./core.js";

// Only http, https, mailto and tel addresses open.
export function openUrl(url) { return invoke("plugin:opener|open_url", { url: String(url) }); }

export function revealItemInDir(path) {
  return invoke("plugin:opener|reveal_item_in_dir", { paths: Array.isArray(path) ? path : [path] });
}

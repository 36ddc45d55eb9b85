// What the shell does in every page without being asked: external links open in the desktop's program,
// alert and confirm go to native dialogs, and drag regions move and maximise the window.
import { invoke } from "./core.js";

const EXTERNAL_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

// A click that the page did not handle, made with the primary button and neither Alt nor Meta, on a link that opens
// a new window or is clicked with Ctrl or Shift, to an http, https, mailto or tel address.
export function externalLinkOf(event) {
  if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return null;
  const link = event.composedPath().find((n) => n instanceof Element && n.matches("a[href], area[href]"));
  if (!link) return null;
  if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return null;
  let url;
  try { url = new URL(link.href, document.baseURI); } catch { return null; }
  return EXTERNAL_SCHEMES.has(url.protocol) ? url.href : null;
}

// Listening on window in the bubbling phase lets every handler of the page run (and cancel) first.
window.addEventListener("click", (event) => {
  const url = externalLinkOf(event);
  if (url === null) return;
  event.preventDefault();
  invoke("plugin:opener|open_url", { url }).catch(() => {});
});

window.alert = (message) => {
  invoke("plugin:dialog|message", { message: String(message ?? "") }).catch(() => {});
};
// Asked through the dialog plug-in, which this window may not use for questions: the answer is the refusal.
window.confirm = (message) => invoke("plugin:dialog|confirm", { message: String(message ?? "") });

const DRAG_ATTRIBUTE = "data-tw-drag-region";
window.addEventListener("mousedown", (event) => {
  const target = event.target;
  if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute(DRAG_ATTRIBUTE)) return;
  if (event.detail === 2) {
    invoke("plugin:window|internal_toggle_maximize", { label: "main" }).catch(() => {});
  } else {
    invoke("plugin:window|start_dragging", { label: "main" }).catch(() => {});
  }
});

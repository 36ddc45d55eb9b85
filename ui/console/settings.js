// Settings: the OS repository folder and the theme, both in the shared settings store.
import { call, toError } from "./call.js";
import { actions, button, facts, folderField, folderPath, h, resultArea, screenHeader, section } from "./dom.js";
import { restart, storeDelete, storeGet, storeSet } from "./host.js";

export const id = "settings";
export const title = "Settings";

const THEMES = [
  ["system", "Follow the system"],
  ["light", "Light"],
  ["dark", "Dark"],
];

export function create(ctx) {
  const folderResult = resultArea("No OS repository folder is set.");
  const folder = folderField("OS repository folder", "Choose the OS repository folder", (e) => folderResult.failed(e), {
    id: "os-repo-path",
    placeholder: "/path/to/the/os-repository",
  });
  const save = button("Save folder", () => store(folder.input.value), { id: "os-repo-save", class: "primary" });
  const clear = button("Clear", () => store(""), { id: "os-repo-clear", class: "secondary" });
  folder.input.addEventListener("picked", () => store(folder.input.value));
  folder.input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") store(folder.input.value);
  });

  let stored = ""; // the folder in the store, as last read or written

  // Stored trimmed, "~" read as the home folder; a blank value removes the key, and a path that is still not
  // absolute is refused, the store unchanged. Saved after each change, then granted for reading.
  async function store(raw) {
    const value = await folderPath(raw, folderResult);
    if (value === null) return;
    const before = stored;
    folder.input.value = value;
    folderResult.working("Saving…");
    try {
      if (value) await storeSet("os_repo_path", value);
      else await storeDelete("os_repo_path");
    } catch (rejection) {
      folderResult.failed(toError(rejection));
      return;
    }
    stored = value;
    ctx.osRepoPath = value || undefined;
    ctx.changed();
    if (!value) {
      folderResult.info(before ? "The OS repository folder was cleared." : "No OS repository folder is set. Type or choose one, then save it.");
      return;
    }
    folderResult.working("Granting read access…");
    const r = await call("grant_repo_scope", { path: value });
    if (!r.ok) {
      // The refusal's own message names any entry that is missing.
      folderResult.failed(r.error, h("p", { class: "hint" }, "The folder was saved; the library cannot read it yet."));
      return;
    }
    folderResult.done(h("p", { class: "ok" }, "Saved. The library can read this folder."), facts([["Root", r.value.root], ["Branch", headText(r.value.head)]]));
  }

  const themeResult = resultArea("The theme takes effect at the next start.");
  const radios = THEMES.map(([value, label]) =>
    h("label", { class: "choice" }, h("input", { type: "radio", name: "theme", value, id: `theme-${value}`, onchange: () => storeTheme(value) }), label),
  );
  async function storeTheme(value) {
    themeResult.working("Saving…");
    try {
      await storeSet("theme", value);
      const now = button("Restart now", async () => {
        now.disabled = true;
        try {
          await restart();
        } catch (rejection) {
          themeResult.failed(toError(rejection));
        }
      }, { class: "secondary", id: "theme-restart" });
      themeResult.info(`Saved “${value}”. The window takes it at the next start.`);
      themeResult.node.append(actions(now));
    } catch (rejection) {
      themeResult.failed(toError(rejection));
    }
  }

  const node = h(
    "div",
    {},
    screenHeader(title, "Where the studio's OS repository lives on this machine, and how the window looks."),
    section("OS repository", folder.row, actions(save, clear), folderResult.node),
    section("Theme", h("fieldset", { class: "choices" }, h("legend", {}, "Theme"), radios), themeResult.node),
  );

  async function load() {
    try {
      const value = await storeGet("os_repo_path");
      stored = typeof value === "string" ? value : "";
      folder.input.value = stored;
      if (stored) folderResult.info("Stored.");
      const theme = await storeGet("theme");
      const current = THEMES.some(([v]) => v === theme) ? theme : "system";
      node.querySelector(`#theme-${current}`).checked = true;
    } catch (rejection) {
      folderResult.failed(toError(rejection));
    }
  }
  load();
  return { node };
}

export function headText(head) {
  if (!head) return "—";
  if (head.detached) return `detached at ${head.shortSha ?? "?"}`;
  if (head.branch) return head.shortSha ? `${head.branch} (${head.shortSha})` : `${head.branch} (no commits yet)`;
  return head.source === "UNREADABLE" ? "HEAD could not be read" : "—";
}

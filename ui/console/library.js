// Library: the OS repository checked, granted for reading and indexed, document by document.
import { call } from "./call.js";
import { actions, button, facts, folderField, folderPath, formatBytes, h, onEnter, resultArea, reveal, screenHeader, section } from "./dom.js";
import { headText } from "./settings.js";

export const id = "library";
export const title = "Library";

const SECTIONS = ["root", "docs", "skills", "lessons", "templates"];

export function create(ctx) {
  const check = resultArea("Choose the OS repository folder, then check it.", { id: "lib-check" });
  const index = resultArea("Index the repository to browse its documents.", { id: "lib-index" });
  const doc = resultArea("Choose a document to read it.", { id: "lib-doc" });
  const folder = folderField("OS repository folder", "Choose the OS repository folder", (e) => check.failed(e), { id: "lib-path" });
  const validate = button("Check", () => run("validate_os_repo"), { id: "lib-validate", class: "secondary" });
  const grant = button("Grant read access", () => run("grant_repo_scope"), { id: "lib-grant", class: "secondary" });
  const indexBtn = button("Index", runIndex, { id: "lib-index-run", class: "primary" });
  onEnter(folder.input, open);
  folder.input.addEventListener("picked", open);

  // Grants the folder, then indexes it: what opening the library does.
  async function open() {
    if (await run("grant_repo_scope")) await runIndex();
  }

  function missingList(missing) {
    return missing?.length ? h("div", {}, h("p", {}, "Missing markers:"), h("ul", { class: "missing" }, missing.map((m) => h("li", {}, h("code", {}, m))))) : null;
  }

  // A refusal's message already names the missing entries; an answer that is not ok lists them.
  async function run(command) {
    check.working(command === "grant_repo_scope" ? "Granting read access…" : "Checking…");
    const path = await folderPath(folder.input.value, check);
    if (path === null) return false;
    const r = await call(command, { path });
    if (!r.ok) {
      check.failed(r.error);
      return false;
    }
    const v = r.value;
    check.done(
      h("p", { class: v.ok ? "ok" : "bad" }, v.ok ? (command === "grant_repo_scope" ? "An OS repository; the console may read it." : "An OS repository.") : "Not an OS repository."),
      facts([["Root", v.root], ["HEAD", headText(v.head)], ["HEAD from", v.head?.source]]),
      missingList(v.missing),
    );
    return v.ok;
  }

  async function runIndex() {
    index.working("Indexing…");
    doc.empty();
    const path = await folderPath(folder.input.value, index);
    if (path === null) return;
    const r = await call("index_os_repo", { path });
    if (!r.ok) {
      index.failed(r.error);
      return;
    }
    const { entries, skipped, root, head } = r.value;
    if (entries.length === 0) {
      index.done(facts([["Root", root], ["HEAD", headText(head)]]), h("p", { class: "hint" }, "The repository holds no documents."));
      return;
    }
    const groups = SECTIONS.map((name) => {
      const docs = entries.filter((e) => e.section === name);
      if (docs.length === 0) return null;
      return h(
        "div",
        { class: "doc-group", dataset: { section: name } },
        h("h3", {}, `${name} (${docs.length})`),
        h("ul", { class: "doc-list" }, docs.map((entry) => h("li", {}, button(entry.title || entry.path, () => showDoc(entry), { class: "link", "data-path": entry.path }), " ", h("span", { class: "hint" }, entry.path)))),
      );
    });
    index.done(
      facts([["Root", root], ["HEAD", headText(head)], ["Documents", String(entries.length)], skipped.length ? ["Skipped", skipped.join(", ")] : null]),
      h("div", { class: "doc-groups" }, groups),
    );
  }

  function showDoc(entry) {
    const text = h("pre", { class: "doc-text", tabindex: "0" }, entry.text);
    // The outline, folded to one line above the text: each heading scrolls the text to its line.
    const outline = entry.headings.length
      ? h(
          "details",
          { class: "outline" },
          h("summary", {}, `Outline (${entry.headings.length} heading${entry.headings.length === 1 ? "" : "s"})`),
          h("ol", { class: "headings" }, entry.headings.map((hd) => h("li", { style: `margin-left:${(hd.depth - 1) * 1}rem` }, button(hd.text, () => toHeading(text, hd), { class: "link" })))),
        )
      : null;
    doc.done(
      h("h3", { class: "doc-title", tabindex: "-1" }, entry.title || entry.path),
      entry.description ? h("p", { class: "lead" }, entry.description) : null,
      facts([["Path", entry.path], ["Section", entry.section], ["Size", formatBytes(entry.bytes)]]),
      outline,
      text,
    );
    reveal(docCard);
    doc.node.querySelector(".doc-title").focus({ preventScroll: true });
  }

  // Scrolls the text to the line of a heading: the first line that is the heading's text after its "#" marks.
  function toHeading(pre, heading) {
    const lines = pre.textContent.split("\n");
    const at = lines.findIndex((line) => /^#{1,6}\s/.test(line) && line.replace(/^#{1,6}\s+/, "").trim() === heading.text.trim());
    if (at < 0) return;
    const lineHeight = pre.scrollHeight / Math.max(1, lines.length);
    pre.scrollTop = at * lineHeight;
    reveal(pre);
    pre.focus({ preventScroll: true });
  }

  const docCard = section("Document", doc.node);
  const node = h(
    "div",
    {},
    screenHeader(title, "The studio's OS repository: rules, pipeline, documents, skills, lessons and templates."),
    section("Repository", folder.row, actions(validate, grant, indexBtn), check.node),
    h("div", { class: "split" }, section("Documents", index.node), docCard),
  );

  // The settings' folder the screen last opened. A new one in Settings replaces what the screen shows.
  let openedFor;
  return {
    node,
    // Opening the library grants the stored folder and indexes it.
    async onShow() {
      if (ctx.osRepoPath === undefined && openedFor === undefined) {
        return;
      }
      if (ctx.osRepoPath === openedFor) return;
      openedFor = ctx.osRepoPath;
      folder.input.value = ctx.osRepoPath ?? "";
      check.empty();
      index.empty();
      doc.empty();
      if (folder.input.value) await open();
    },
  };
}

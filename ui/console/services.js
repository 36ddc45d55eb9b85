// Export, agreement and rates: a brief pack written into a folder, a signed agreement PDF picked and digested,
// the signing service asked to send an invitation, and the currency rates refreshed.
import { call } from "./call.js";
import { actions, button, facts, field, folderField, folderPath, followBoundRepo, formatBytes, formatCount, h, resultArea, screenHeader, section } from "./dom.js";
import { exists } from "./host.js";

export const id = "services";
export const title = "Export and services";

// Standard Base64 of a text's UTF-8 bytes.
export function base64Of(text) {
  let binary = "";
  for (const b of new TextEncoder().encode(text)) binary += String.fromCharCode(b);
  return btoa(binary);
}

export function create(ctx) {
  const exportResult = resultArea("Export writes the pack's files into the chosen folder.", { id: "export-result" });
  // Picked with everything below it readable, so that the console can tell which files an export replaces.
  const dest = folderField("Destination folder", "Choose where the brief pack goes", (e) => exportResult.failed(e), { id: "export-dest" }, { recursive: true });
  const followRepo = followBoundRepo(dest.input, ctx);
  let picked = ""; // the folder chosen in the dialog last, which the page may read
  dest.input.addEventListener("picked", () => (picked = dest.input.value.trim()));
  const textPath = field("Text file", { id: "export-text-path", spellcheck: "false", value: "brief/BRIEF.md" });
  const text = field("Its text", { id: "export-text", multiline: true, rows: 3 });
  text.input.value = "# Client brief\n\nGoals, audience and constraints.\n";
  const binPath = field("Base64 file", { id: "export-bin-path", spellcheck: "false", value: "brief/assets/notes.txt" });
  const bin = field("Its contents in Base64", { id: "export-bin", spellcheck: "false" });
  bin.input.value = base64Of("Asset notes.\n");
  const exportBtn = button("Export pack", runExport, { id: "export-run", class: "primary" });

  // The files of the pack already in the folder, or null when the console may not look into it: the page
  // reads only below a folder picked here, and a typed folder or the bound repository is outside that.
  async function alreadyThere(destDir, files) {
    const found = [];
    for (const f of files) {
      if (!f.relPath.trim()) continue;
      try {
        if (await exists(`${destDir.replace(/\/+$/, "")}/${f.relPath}`)) found.push(f.relPath);
      } catch {
        return null;
      }
    }
    return found;
  }

  function whereFrom(typed) {
    if (followRepo.filledIn()) return "The console filled this folder in from the repository bound last";
    return typed === picked ? "This folder was chosen with Choose…" : "This folder was typed";
  }

  // Nothing already in the folder is replaced without the person's yes.
  async function runExport() {
    exportResult.working("Looking at the folder…");
    const files = [];
    if (textPath.input.value.trim() || text.input.value) files.push({ relPath: textPath.input.value, contents: { kind: "text", text: text.input.value } });
    if (binPath.input.value.trim() || bin.input.value) files.push({ relPath: binPath.input.value, contents: { kind: "base64", base64: bin.input.value.trim() } });
    const typed = dest.input.value.trim();
    const destDir = await folderPath(typed, exportResult);
    if (destDir === null) return;
    // An empty folder or pack is the host's to refuse or to write as nothing.
    const existing = destDir && files.length ? await alreadyThere(destDir, files) : [];
    if (existing !== null && existing.length === 0) return write(destDir, files, existing);
    const names = existing ?? files.map((f) => f.relPath);
    const many = names.length !== 1;
    const replace = button(existing ? `Replace ${many ? "them" : "it"}` : "Export and replace", () => write(destDir, files, existing), { class: "danger", id: "export-replace" });
    if (existing) exportResult.info(`${many ? "These files are" : "This file is"} already in the folder; exporting replaces ${many ? "them" : "it"}:`);
    else exportResult.info(`${whereFrom(typed)}, and the console may not look into it, so it cannot tell whether ${many ? "these files are" : "this file is"} already there. Exporting replaces any file of the same name:`);
    exportResult.node.append(
      h("ul", { class: "replaced" }, names.map((p) => h("li", {}, h("code", {}, p)))),
      existing ? null : h("p", { class: "hint" }, "Choose the folder with Choose… to be told which of them are there."),
      actions(replace),
    );
    replace.focus({ preventScroll: true });
  }

  async function write(destDir, files, existing) {
    exportResult.working("Writing the pack…");
    const r = await call("export_brief_pack", { destDir, files });
    if (!r.ok) {
      exportResult.failed(r.error, r.error.relPath !== undefined ? facts([["File", r.error.relPath]]) : null);
      return;
    }
    const v = r.value;
    const replaced = existing === null
      ? h("p", { class: "info" }, `Any file of the same name already in the folder was replaced: ${v.written.join(", ")}.`)
      : existing.length
        ? h("p", { class: "info" }, `Replaced ${existing.length} existing file${existing.length === 1 ? "" : "s"}: ${existing.join(", ")}.`)
        : h("p", { class: "hint" }, "No existing file was replaced.");
    exportResult.done(
      h("p", { class: "ok" }, `Wrote ${v.written.length} file${v.written.length === 1 ? "" : "s"}, ${formatBytes(v.bytes)}.`),
      replaced,
      facts([["Folder", v.destDir]]),
      h("ul", {}, v.written.map((p) => h("li", {}, h("code", {}, p)))),
    );
  }

  const pdfResult = resultArea("Choose the signed agreement PDF to see its size and digest.", { id: "pdf-result" });
  const pdfBtn = button("Choose agreement PDF…", pickPdf, { id: "pdf-pick", class: "primary" });
  async function pickPdf() {
    pdfResult.working("Waiting for the file…");
    const r = await call("pick_agreement_document");
    if (!r.ok) {
      if (r.error.code === "PICKER_DISMISSED") pdfResult.info(r.error.message);
      else pdfResult.failed(r.error);
      return;
    }
    const v = r.value;
    pdfResult.done(facts([["File", v.filename], ["Size", v.byteSize < 1024 ? formatBytes(v.byteSize) : `${formatBytes(v.byteSize)} (${formatCount(v.byteSize)} bytes)`], ["SHA-256", h("code", { class: "digest" }, v.sha256)]]));
  }

  const notifyResult = resultArea("Ask the signing service to send the agreement's signing invitation.", { id: "notify-result" });
  const origin = field("Signing service origin", { id: "notify-origin", spellcheck: "false", placeholder: "https://sign.example.com" });
  const token = field("Signing token", { id: "notify-token", type: "password", spellcheck: "false", autocomplete: "off" });
  const notifyBtn = button("Send invitation", notify, { id: "notify-run", class: "primary" });
  const OUTCOMES = {
    SENT: "The invitation was sent.",
    SKIPPED_PHONE: "No invitation was sent: the contact has only a phone number.",
    NOT_FOUND: "The signing service does not know this agreement.",
    RATE_LIMITED: "The signing service is busy; try again in a while.",
    SEND_UNAVAILABLE: "The signing service cannot send invitations right now.",
    SEND_FAILED: "The signing service could not send the invitation.",
    BAD_REQUEST: "The signing service refused the request.",
    SERVER_ERROR: "The signing service had an error.",
    UNKNOWN: "The signing service answered with an outcome this version does not know.",
  };
  async function notify() {
    notifyResult.working("Asking the signing service…");
    const r = await call("notify_agreement", { origin: origin.input.value.trim(), token: token.input.value });
    if (!r.ok) {
      notifyResult.failed(r.error);
      return;
    }
    const v = r.value;
    notifyResult.done(h("p", { class: v.outcome === "SENT" ? "ok" : "bad" }, OUTCOMES[v.outcome] ?? OUTCOMES.UNKNOWN), facts([["Outcome", v.outcome], v.maskedContact ? ["Contact", v.maskedContact] : null]));
  }

  const fxResult = resultArea("Refresh to fetch today's rates.", { id: "fx-result" });
  const fxBtn = button("Refresh rates", refreshRates, { id: "fx-run", class: "primary" });
  async function refreshRates() {
    fxResult.working("Fetching rates…");
    const r = await call("fetch_fx_rates");
    if (!r.ok) {
      fxResult.failed(r.error);
      return;
    }
    const v = r.value;
    fxResult.done(
      h("table", { class: "rows" }, h("thead", {}, h("tr", {}, h("th", {}, "Currency"), h("th", {}, "Shekels per unit"))), h("tbody", {}, v.rates.map((rate) => h("tr", { dataset: { currency: rate.currency } }, h("th", { scope: "row" }, rate.currency), h("td", {}, rate.ilsRate.toFixed(6)))))),
      facts([["As of", v.asOf || "not stated"]]),
    );
  }

  const node = h(
    "div",
    {},
    screenHeader(title, "The brief-pack export, the signed agreement, the signing invitation and the currency rates."),
    section("Brief pack export", dest.row, textPath.row, text.row, binPath.row, bin.row, actions(exportBtn), exportResult.node),
    h("div", { class: "split" }, section("Signed agreement", actions(pdfBtn), pdfResult.node), section("Currency rates", actions(fxBtn), fxResult.node)),
    section("Signing invitation", origin.row, token.row, actions(notifyBtn), notifyResult.node),
  );
  return {
    node,
    onShow() {
      followRepo.update();
    },
  };
}

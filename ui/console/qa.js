// QA: preflight checks, a QA run with live output, its status and elapsed time, abort, and the report.
import { call, newRunId, withRunEvents } from "./call.js";
import { readLine } from "./claude_lines.js";
import { actions, button, facts, folderField, folderPath, followBoundRepo, formatBytes, formatSeconds, h, onEnter, outputLog, resultArea, reveal, screenHeader, section } from "./dom.js";

export const id = "qa";
export const title = "QA";

// How often an aborted run's end is asked for: its status is a look at memory, and the person waits.
const ABORT_POLL_MS = 20;

const ROW_NAMES = { path: "Project folder", git: "git", claude: "claude", internal_test: "Internal test", report_location: "Report location" };

export function create(ctx) {
  const preflight = resultArea("Run the preflight checks before a QA run.", { id: "qa-preflight" });
  const project = folderField("Project folder", "Choose the project folder for QA", (e) => preflight.failed(e), { id: "qa-path" });
  const preflightBtn = button("Preflight", runPreflight, { id: "qa-preflight-run", class: "secondary" });
  const startBtn = button("Start QA run", start, { id: "qa-start", class: "primary" });
  const abortBtn = button("Abort", abort, { id: "qa-abort", class: "danger", disabled: true });
  const reportBtn = button("Read report", () => readReport(), { id: "qa-report-read", class: "secondary" });
  const status = resultArea("No QA run yet.", { id: "qa-status" });
  const log = outputLog("QA output", (payload) => {
    const seen = readLine(payload);
    return seen && { text: seen.text, kind: seen.who === "note" ? "stderr" : seen.who === "tool" ? "tool" : "stdout" };
  });
  const report = resultArea("The report appears here once a run has written it.", { id: "qa-report" });

  let run = null; // {runId, timer, stop, path}

  onEnter(project.input, runPreflight);
  const { update: followRepo } = followBoundRepo(project.input, ctx);

  // The rows, shown; resolves with the folder checked and whether every check passed, or null when the
  // folder was refused before any check.
  async function runPreflight() {
    preflight.working("Checking…");
    const projectPath = await folderPath(project.input.value, preflight);
    if (projectPath === null) return null;
    const r = await call("qa_preflight", { projectPath });
    if (!r.ok) {
      preflight.failed(r.error);
      return { projectPath, passed: false };
    }
    preflight.done(
      h("table", { class: "rows" }, h("tbody", {}, r.value.map((row) => h("tr", { dataset: { key: row.key, ok: String(row.ok) } }, h("td", { class: row.ok ? "ok" : "bad" }, row.ok ? "✓" : "✗", h("span", { class: "sr" }, row.ok ? " passed" : " failed")), h("th", { scope: "row" }, ROW_NAMES[row.key] ?? row.key), h("td", {}, row.detail))))),
    );
    return { projectPath, passed: r.value.every((row) => row.ok) };
  }

  // A run whose checks failed starts only when the person says so.
  async function start() {
    startBtn.disabled = true;
    const checked = await runPreflight();
    startBtn.disabled = false;
    if (checked === null) return;
    if (checked.passed) return begin(checked.projectPath);
    const anyway = button("Start anyway", () => begin(checked.projectPath), { id: "qa-start-anyway", class: "danger" });
    preflight.node.append(h("div", { class: "confirm", role: "alert" }, h("p", {}, "Not every check passed, so the run may fail or write no report. Fix what is marked ✗ and start again, or start anyway."), actions(anyway)));
    reveal(preflight.node);
    anyway.focus({ preventScroll: true });
  }

  async function begin(projectPath) {
    preflight.node.querySelector(".confirm")?.remove();
    const runId = newRunId("qa");
    log.clear();
    report.empty();
    startBtn.disabled = true;
    status.working("Starting the QA run…");
    reveal(runCard);
    const { outcome, stop } = await withRunEvents(`qa://${runId}`, (line) => log.line(line), () => call("qa_start", { projectPath, runId }));
    if (!outcome.ok) {
      await stop();
      startBtn.disabled = false;
      const next = outcome.error.code === "RUN_ALREADY_LIVE" ? h("p", { class: "hint" }, "A QA run of this folder is still running.") : null;
      status.failed(outcome.error, next);
      return;
    }
    run = { runId, stop, path: projectPath, timer: null };
    abortBtn.disabled = false;
    showState({ runId, state: { kind: "running" }, elapsedSeconds: 0 });
    poll(run);
  }

  function poll(current, delay = 1000) {
    current.timer = setTimeout(async () => {
      current.timer = null;
      current.asking = true;
      const r = await call("qa_status", { runId: current.runId });
      current.asking = false;
      if (run !== current) return;
      if (!r.ok) {
        status.failed(r.error);
        return finish(current);
      }
      showState(r.value);
      if (r.value.state.kind === "running") poll(current, current.aborting ? ABORT_POLL_MS : 1000);
      else {
        await finish(current);
        if (r.value.state.kind === "exited") readReport(current.path);
      }
    }, delay);
  }

  async function finish(current) {
    clearTimeout(current.timer);
    // The end is painted first: the log's last lines, up to a full log of them, follow in the first task
    // after the next frame.
    requestAnimationFrame(() => setTimeout(() => log.flush(), 0));
    if (run === current) run = null;
    abortBtn.disabled = true;
    startBtn.disabled = false;
    await current.stop();
  }

  function showState(s) {
    const st = s.state;
    const elapsed = formatSeconds(s.elapsedSeconds);
    const pairs = [["Run", s.runId], ["Elapsed", elapsed]];
    if (st.kind === "running") {
      // An aborting run keeps the "Aborting…" it was given at the click: it is asked for often, and the
      // page is not drawn again until it has ended.
      if (!run?.aborting) status.working(`Running for ${elapsed}…`);
    } else if (st.kind === "exited")
      status.done(h("p", { class: st.code === 0 ? "ok" : "bad" }, st.code === 0 ? "The QA run finished." : `claude ended with exit code ${st.code}.`), facts(pairs));
    else if (st.kind === "aborted")
      status.done(h("p", { class: "bad" }, st.reason === "timeout" ? "The QA run ran out of time and was stopped." : "The QA run was aborted."), facts(pairs));
    else status.failed({ code: st.code, message: st.message }, facts(pairs));
    status.node.dataset.kind = st.kind;
  }

  async function abort() {
    const current = run;
    if (!current) return;
    abortBtn.disabled = true;
    // From the click on, the lines that still come are only kept, not read or drawn, and nothing on the
    // page moves: the page takes the run's last lines, and its end, as fast as the host hands them over.
    log.note("Aborting…");
    log.hold();
    current.aborting = true;
    status.working("Aborting…", { still: true });
    const r = await call("qa_abort", { runId: current.runId });
    if (!r.ok) {
      current.aborting = false;
      log.flush();
      status.failed(r.error);
      return;
    }
    // The end is asked for at once and then often, not at the next second's status.
    if (run !== current) return;
    if (current.timer !== null && !current.asking) {
      clearTimeout(current.timer);
      poll(current, 0);
    }
  }

  // The run's own folder at its end; the field's folder when the person asks.
  async function readReport(runFolder) {
    report.working("Reading QA-REPORT.md…");
    const projectPath = runFolder ?? await folderPath(project.input.value, report);
    if (projectPath === null) return;
    const r = await call("qa_read_report", { projectPath });
    if (!r.ok) {
      if (r.error.code === "REPORT_MISSING") report.info(r.error.message);
      else report.failed(r.error);
      return;
    }
    const v = r.value;
    report.done(facts([["Size", formatBytes(v.bytes)], ["Written", v.mtimeMs ? new Date(v.mtimeMs).toLocaleString() : "unknown"]]), h("pre", { class: "doc-text", tabindex: "0" }, v.contents));
  }

  const runCard = section("Run", status.node, log.node);
  const node = h(
    "div",
    {},
    screenHeader(title, "claude applies the studio's QA skill to a project and writes QA-REPORT.md at its root."),
    section("Project", project.row, actions(preflightBtn, startBtn, abortBtn, reportBtn), preflight.node),
    runCard,
    section("Report", report.node),
  );
  return {
    node,
    onShow() {
      followRepo();
      log.toEnd();
    },
  };
}

// Session metrics: a Claude Code session folder summed up, with tokens by model as a small bar chart.
import { call } from "./call.js";
import { actions, button, facts, field, folderPath, formatCount, formatSeconds, h, onEnter, resultArea, screenHeader, section } from "./dom.js";

export const id = "metrics";
export const title = "Metrics";

const SVG = "http://www.w3.org/2000/svg";
function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}

// Horizontal bars, input and output side by side, scaled to the largest sum.
export function tokenChart(byModel) {
  const models = Object.entries(byModel).sort((a, b) => b[1].input + b[1].output - (a[1].input + a[1].output));
  const max = Math.max(1, ...models.map(([, t]) => t.input + t.output));
  const rowH = 28, labelW = 220, barW = 360, width = labelW + barW + 120;
  const height = Math.max(1, models.length) * rowH + 24;
  const chart = svg("svg", { class: "chart", id: "metrics-chart", width, height, viewBox: `0 0 ${width} ${height}`, role: "img", "aria-label": "Tokens by model" });
  models.forEach(([name, t], i) => {
    const y = i * rowH;
    const inW = (t.input / max) * barW;
    const outW = (t.output / max) * barW;
    // A long model name is cut to the label column; the whole name is its tooltip.
    chart.append(
      svg("g", {}, svg("title", {}, name), svg("text", { x: 0, y: y + 18, class: "label" }, shortName(name))),
      svg("rect", { x: labelW, y: y + 6, width: inW, height: 16, class: "bar-input" }, svg("title", {}, `${name}: ${t.input} input tokens`)),
      svg("rect", { x: labelW + inW, y: y + 6, width: outW, height: 16, class: "bar-output" }, svg("title", {}, `${name}: ${t.output} output tokens`)),
      svg("text", { x: labelW + inW + outW + 6, y: y + 18, class: "value" }, formatCount((t.input + t.output))),
    );
  });
  const ly = models.length * rowH + 16;
  chart.append(
    svg("rect", { x: labelW, y: ly - 10, width: 12, height: 12, class: "bar-input" }),
    svg("text", { x: labelW + 16, y: ly, class: "label" }, "input"),
    svg("rect", { x: labelW + 80, y: ly - 10, width: 12, height: 12, class: "bar-output" }),
    svg("text", { x: labelW + 96, y: ly, class: "label" }, "output"),
  );
  return chart;
}

// About 7 px a character at 12 px: the label column holds 30.
export function shortName(name, room = 30) {
  return name.length <= room ? name : `${name.slice(0, room - 1)}…`;
}

export function create() {
  const result = resultArea("Choose a Claude Code session folder to sum its sessions.", { id: "metrics-result" });
  const dir = field("Session folder", { id: "metrics-dir", spellcheck: "false", placeholder: "~/.claude/projects/<project>" });
  const pickBtn = button("Choose…", pick, { id: "metrics-pick", class: "secondary" });
  const sumBtn = button("Summarize", summarize, { id: "metrics-run", class: "primary" });
  dir.row.append(pickBtn);
  dir.row.classList.add("with-button");
  onEnter(dir.input, summarize);
  // What the picker says when nothing was chosen; the summary already shown stays.
  const pickNote = h("p", { class: "info", id: "metrics-pick-note", hidden: true });

  async function pick() {
    pickNote.hidden = true;
    const r = await call("pick_claude_projects_dir");
    if (!r.ok) {
      if (r.error.code === "PICKER_DISMISSED" && result.state === "done") {
        pickNote.textContent = `${r.error.message} The summary below is unchanged.`;
        pickNote.hidden = false;
      } else if (r.error.code === "PICKER_DISMISSED") result.info(r.error.message);
      else result.failed(r.error);
      return;
    }
    dir.input.value = r.value;
    await summarize();
  }

  async function summarize() {
    pickNote.hidden = true;
    const typed = dir.input.value.trim();
    if (!typed) {
      result.info("Type the session folder (for example ~/.claude/projects/<project>), or press Choose… to pick it.");
      return;
    }
    result.working("Reading the session logs…");
    const path = await folderPath(typed, result);
    if (path === null) return;
    const r = await call("summarize_claude_sessions", { dir: path });
    if (!r.ok) {
      const next = r.error.code === "IS_PROJECTS_ROOT"
        ? h("p", { class: "next" }, "That folder holds every project's logs. Choose the one folder inside it that belongs to this project.")
        : ["NOT_A_CLAUDE_PROJECTS_DIR", "PATH_NOT_FOUND", "PATH_NOT_A_DIRECTORY"].includes(r.error.code)
          ? h("p", { class: "next" }, "Choose one of the folders under ~/.claude/projects with Choose…, or type its path.")
          : null;
      result.failed(r.error, next);
      return;
    }
    const m = r.value;
    const models = Object.keys(m.tokensByModel);
    result.done(
      facts([
        ["Folder", m.dir],
        ["Sessions", m.sessionCount],
        ["Prompts", m.promptCount],
        ["Touchpoints", m.touchpointCount],
        ["claude time", formatSeconds(m.claudeSeconds)],
        ["Human time", formatSeconds(m.humanSeconds)],
        ["Tokens in / out", `${formatCount(m.tokensInput)} / ${formatCount(m.tokensOutput)}`],
        ["Cache reads", formatCount(m.tokensCacheRead)],
        ["Window", m.windowStart ? `${m.windowStart} – ${m.windowEnd}` : "no timestamps"],
        ["Files", `${m.filesSeen} seen, ${m.filesSkipped} skipped`],
        ["Lines", `${m.linesParsed} read, ${m.linesSkipped} skipped`],
      ]),
      h("h3", {}, "Tokens by model"),
      models.length ? tokenChart(m.tokensByModel) : h("p", { class: "hint" }, "No model usage in these sessions."),
    );
  }

  const node = h("div", {}, screenHeader(title, "Working time and tokens from Claude Code's local session logs."), section("Sessions", dir.row, actions(sumBtn), pickNote, result.node));
  return { node };
}

// Small DOM helpers shared by the screens: element building, result areas with their states, output logs.
import { expandHome, pickFolder } from "./host.js";
import { toError } from "./call.js";

// h("button", {class: "primary", onclick: fn}, "Text", child, ...)
export function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (key === "class") node.className = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (value === true) node.setAttribute(key, "");
    else node.setAttribute(key, String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

let fieldCounter = 0;
// A labelled input; returns {row, input}.
export function field(label, attrs = {}) {
  const id = `f${++fieldCounter}`;
  const input = attrs.multiline ? h("textarea", { id, rows: attrs.rows ?? 3, ...strip(attrs) }) : h("input", { id, type: "text", ...strip(attrs) });
  const row = h("div", { class: "field" }, h("label", { for: id }, label), input);
  return { row, input };
}

function strip(attrs) {
  const { multiline, rows, ...rest } = attrs;
  return rest;
}

export function section(title, ...children) {
  return h("section", { class: "card" }, h("h2", {}, title), ...children);
}

export function actions(...buttons) {
  return h("div", { class: "actions" }, ...buttons);
}

export function button(text, onclick, attrs = {}) {
  return h("button", { type: "button", onclick, ...attrs }, text);
}

// One result area with the four states every screen uses: empty, working, failed and done.
export function resultArea(emptyText, attrs = {}) {
  const node = h("div", { class: "result", "aria-live": "polite", ...attrs });
  const area = {
    node,
    state: "empty",
    empty(text = emptyText) {
      set("empty", h("p", { class: "hint" }, text));
    },
    // `still` stops the spinner where it stands: a page that animates is painted again at every frame.
    working(text = "Working…", { still = false } = {}) {
      set("working", h("p", { class: "working" }, h("span", { class: still ? "spinner still" : "spinner", "aria-hidden": "true" }), text));
    },
    // The error record's message as written; the code beside it, and an optional next step.
    failed(error, next) {
      set(
        "failed",
        h(
          "div",
          { class: "error", role: "alert" },
          error.code ? h("span", { class: "code" }, error.code) : h("span", { class: "code" }, "Bridge"),
          h("p", { class: "message" }, asLines(error.message)),
          next ?? null,
        ),
      );
    },
    info(text) {
      set("info", h("p", { class: "info" }, text));
    },
    done(...content) {
      set("done", ...content);
    },
  };
  function set(state, ...content) {
    area.state = state;
    node.dataset.state = state;
    node.removeAttribute("aria-busy");
    if (state === "working") node.setAttribute("aria-busy", "true");
    node.replaceChildren();
    append(node, content);
  }
  area.empty();
  return area;
}

// A text's lines with a break between each: a program's multi-line advice stays readable.
function asLines(text) {
  return String(text).split("\n").flatMap((line, i) => (i === 0 ? [line] : [h("br"), line]));
}

// How many lines an output log holds: a run can print millions, and a page that kept them all grew by
// hundreds of megabytes and fell ever further behind.
export const LOG_KEEP = 6000;

// A live output view of ProcLine payloads. Lines wait as plain records and enter the list together, in one
// animation frame at most ten times a second, with one layout for each such batch: building or laying out
// every line as it came made a long run freeze the page. A batch that took long to lay out spaces the next
// ones further apart, so that the page spends at most a fifth of its time on the log and keeps taking
// events. The list keeps the newest `keep` lines and says how many earlier ones it no longer shows.
// `render` turns a payload into {text, kind} (kind: "stdout", "stderr" or "note"), or null to leave it out.
export function outputLog(label, render = plainLine, keep = LOG_KEEP) {
  const list = h("ol", { class: "log", role: "log", "aria-label": label, tabindex: "0" });
  // The first item once lines have been let go: how many.
  const trimmed = h("li", { class: "note trimmed" });
  let pending = []; // {text, kind, seq}, oldest first
  let frame = 0;
  let timer = 0;
  let flushedAt = 0;
  let cost = 0; // of the last flush, in ms
  let count = 0;
  let dropped = 0; // lines that came but are no longer shown
  // Whether the view follows the newest line: it does until the person scrolls up, and again at the end.
  let following = true;
  list.addEventListener("scroll", () => {
    if (list.isConnected) following = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  }, { passive: true });
  function toEnd() {
    if (following && list.isConnected) list.scrollTop = list.scrollHeight;
  }
  function cancel() {
    if (frame) cancelAnimationFrame(frame);
    if (timer) clearTimeout(timer);
    frame = timer = 0;
  }
  function flush() {
    cancel();
    flushedAt = performance.now();
    draw();
    cost = performance.now() - flushedAt;
  }
  function draw() {
    if (pending.length === 0) return;
    if (pending.length > keep) {
      dropped += pending.length - keep;
      pending = pending.slice(-keep);
    }
    // The oldest lines shown make room for the new ones, and their items are used again for them: under a
    // flood every batch replaces most of the list, and new items each time left the page's memory growing.
    // The note is looked for in the list, not in the page: a screen not shown still takes its run's lines.
    const noted = trimmed.parentNode === list;
    const first = noted ? 1 : 0;
    const excess = Math.max(0, list.childNodes.length - first + pending.length - keep);
    const spare = [];
    for (let node = list.childNodes[first]; spare.length < excess && node; node = node.nextSibling) spare.push(node);
    dropped += spare.length;
    const batch = document.createDocumentFragment();
    let reused = 0;
    for (const { text, kind, seq } of pending) {
      const item = reused < spare.length ? spare[reused++] : document.createElement("li");
      item.className = kind;
      if (seq !== undefined) item.dataset.seq = seq;
      else delete item.dataset.seq;
      if (item.firstChild && item.firstChild === item.lastChild && item.firstChild.nodeType === Node.TEXT_NODE && text) item.firstChild.data = text;
      else item.textContent = text;
      batch.append(item);
    }
    pending = [];
    list.append(batch);
    if (dropped > 0) {
      if (!noted) list.prepend(trimmed);
      trimmed.textContent = `${formatCount(dropped)} earlier line${dropped === 1 ? " is" : "s are"} no longer shown; the last ${formatCount(keep)} are kept.`;
    }
    list.dataset.lines = String(count);
    list.dataset.dropped = String(dropped);
    toEnd();
  }
  // While held: the newest `keep` entries as they came (payloads, and notes as {note}), in a ring, neither
  // read nor drawn until the flush, which renders the ones that can still be shown.
  let held = null;
  function holdEntry(entry) {
    held.ring[held.next] = entry;
    held.next = held.next + 1 === keep ? 0 : held.next + 1;
    held.seen += 1;
  }
  function release() {
    if (!held) return;
    const { ring, next, seen } = held;
    held = null;
    const kept = Math.min(seen, keep);
    // Lines let go unread are counted as lines that came and are no longer shown.
    count += seen - kept;
    dropped += seen - kept;
    for (let i = 0; i < kept; i++) {
      const entry = ring[(next - kept + i + keep) % keep];
      if (entry.note !== undefined) pending.push({ text: entry.note, kind: "note" });
      else take(entry);
    }
  }
  function take(payload) {
    const seen = render(payload);
    if (!seen) return false;
    count += 1;
    const text = seen.text.length > 4000 ? `${seen.text.slice(0, 4000)}…` : seen.text;
    pending.push({ text, kind: seen.kind, seq: payload.seq });
    return true;
  }
  function later() {
    // Between two frames only the newest lines can ever be shown: the rest are counted and let go.
    if (pending.length >= 2 * keep) {
      dropped += pending.length - keep;
      pending = pending.slice(-keep);
    }
    if (frame || timer) return;
    const wait = flushedAt + Math.max(100, 4 * cost) - performance.now();
    if (wait <= 0) frame = requestAnimationFrame(flush);
    else timer = setTimeout(() => {
      timer = 0;
      frame = requestAnimationFrame(flush);
    }, wait);
  }
  return {
    node: list,
    get count() {
      return count;
    },
    clear() {
      cancel();
      held = null;
      pending = [];
      count = 0;
      dropped = 0;
      following = true;
      list.replaceChildren();
      delete list.dataset.lines;
      delete list.dataset.dropped;
    },
    line(payload) {
      if (held) holdEntry(payload);
      else if (take(payload)) later();
    },
    note(text) {
      if (held) holdEntry({ note: text });
      else {
        pending.push({ text, kind: "note" });
        later();
      }
    },
    // Puts what is waiting into the list now (at a run's end, before its result is shown), and draws as
    // lines come again.
    flush() {
      release();
      flush();
    },
    // Reads and draws nothing more until the next flush: a stopped run's last lines are only kept, the
    // newest of them, so that the page takes them, and the run's end, as fast as the host hands them over.
    hold() {
      cancel();
      held ??= { ring: new Array(keep), next: 0, seen: 0 };
    },
    // Back on screen (a list out of the document forgets its scroll position): the newest line again.
    toEnd,
  };
}

function plainLine(payload) {
  return { text: payload.text, kind: payload.stream === "stderr" ? "stderr" : "stdout" };
}

// Brings a result the person just asked for into view: below the fold a click seems to do nothing.
export function reveal(node) {
  const box = node.getBoundingClientRect();
  if (box.top >= 0 && box.top < window.innerHeight - 80) return;
  node.scrollIntoView({ block: "start" });
}

// Enter in a one-line field does what the field's main button does.
export function onEnter(input, fn) {
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey && !e.isComposing) {
      e.preventDefault();
      fn();
    }
  });
}

// git's own lines from a run's output, worth showing beside a failure: errors, refusals and advice.
export function gitSaid(lines) {
  const said = lines.filter((t) => /^(error|fatal|hint|remote|warning):|^ ! |^To /.test(t));
  return said.length ? h("pre", { class: "said-lines" }, said.slice(-16).join("\n")) : null;
}

// A definition list from [term, value] pairs.
export function facts(pairs) {
  return h("dl", { class: "facts" }, pairs.filter(Boolean).flatMap(([term, value]) => [h("dt", {}, term), h("dd", {}, value ?? "—")]));
}

export function busy(buttons, on) {
  for (const b of buttons) b.disabled = on;
}

export function formatSeconds(total) {
  const s = Math.max(0, Math.floor(total));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  return hours > 0 ? `${hours} h ${minutes} min` : minutes > 0 ? `${minutes} min ${seconds} s` : `${seconds} s`;
}

export function formatBytes(n) {
  if (n < 1024) return `${n} bytes`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

// Every screen starts with this header; the heading takes the focus when the screen is chosen from the rail.
export function screenHeader(title, lead) {
  return [h("h1", { tabindex: "-1" }, title), lead ? h("p", { class: "lead" }, lead) : null];
}

// A folder row: a text field the person can type or paste into, and a button for the folder dialog. A dialog
// that fails is reported through onError with the error as the bridge gave it.
// With `recursive`, everything below the picked folder becomes readable too.
export function folderField(label, pickTitle, onError, attrs = {}, { recursive = false } = {}) {
  const { row, input } = field(label, { spellcheck: "false", autocomplete: "off", ...attrs });
  const choose = button("Choose…", async () => {
    let picked;
    try {
      picked = await pickFolder(pickTitle, input.value.trim() || undefined, recursive);
    } catch (rejection) {
      onError?.(toError(rejection));
      return;
    }
    if (typeof picked === "string" && picked) {
      input.value = picked;
      input.dispatchEvent(new CustomEvent("picked"));
    }
  }, { class: "secondary", "aria-label": `Choose ${label.toLowerCase()}` });
  row.append(choose);
  row.classList.add("with-button");
  return { row, input, choose };
}

// Keeps a folder field on the repository folder bound last: filled when it is empty or still holds what was
// filled in before, so that binding another repository moves it along, while a folder the person typed or
// picked there stays. `update` is for the screen to run when it is shown; `filledIn` says whether the field
// still holds the folder the console put there.
export function followBoundRepo(input, ctx) {
  let filled = "";
  function update() {
    const now = input.value.trim();
    if (!ctx.repoPath || now === ctx.repoPath || (now !== "" && now !== filled)) return;
    input.value = filled = ctx.repoPath;
  }
  ctx.onChange(update);
  return { update, filledIn: () => filled !== "" && input.value.trim() === filled };
}

// The folder a field names, for a command: "~" and "~/…" are the home folder, as in a terminal, and an empty
// field stays empty (the command says what is missing). A path that is still not absolute would be taken
// from wherever the program happens to run, so it is refused here, in `area`, and null is returned.
export async function folderPath(text, area) {
  const typed = text.trim();
  if (!typed) return "";
  let path;
  try {
    path = await expandHome(typed);
  } catch (rejection) {
    area.failed(toError(rejection), h("p", { class: "next" }, "Type the folder's full path instead of ~."));
    return null;
  }
  if (path.startsWith("/")) return path;
  area.info(`${typed} is not an absolute path, so it names no one folder. Type the folder's full path, beginning with / (or ~ for the home folder), or choose it with Choose….`);
  return null;
}

// Whole numbers with "," between thousands, the same on every machine.
export function formatCount(n) {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

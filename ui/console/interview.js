// Brief interview: a claude conversation about one client brief, over the run's "brief://" events.
import { call, newRunId, withRunEvents } from "./call.js";
import { readLine } from "./claude_lines.js";
import { actions, button, facts, field, formatSeconds, h, resultArea, screenHeader, section } from "./dom.js";

export const id = "interview";
export const title = "Brief interview";

export function create() {
  const status = resultArea("No interview yet.", { id: "iv-status" });
  const briefId = field("Brief id", { id: "iv-brief", spellcheck: "false", value: "brief-1" });
  const kickoff = field("Kickoff", { id: "iv-kickoff", multiline: true, rows: 3 });
  kickoff.input.value = "Interview me about this client brief, one question at a time.";
  const startBtn = button("Start interview", start, { id: "iv-start", class: "primary" });
  const abortBtn = button("Abort", abort, { id: "iv-abort", class: "danger", disabled: true });
  const conversation = h("ol", { class: "conversation", role: "log", "aria-label": "Conversation", tabindex: "0", id: "iv-conversation" });
  const reply = field("Your answer", { id: "iv-text", multiline: true, rows: 2 });
  const sendBtn = button("Send", send, { id: "iv-send", class: "primary", disabled: true });
  const sendResult = resultArea("", { id: "iv-send-result" });
  const answering = h("p", { class: "working", id: "iv-answering", hidden: true }, h("span", { class: "spinner", "aria-hidden": "true" }), "claude is answering…");
  reply.input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      send();
    }
  });

  let run = null; // {runId, stop, timer}
  let heard = 0; // claude's lines so far

  function say(who, text) {
    const item = h("li", { class: who }, h("span", { class: "who" }, who === "you" ? "You" : who === "claude" ? "claude" : ""), h("span", { class: "said" }, text));
    conversation.append(item);
    conversation.scrollTop = conversation.scrollHeight;
    return item;
  }

  // Between a message sent and claude's first line back.
  function waiting(on) {
    answering.hidden = !on;
  }

  async function start() {
    const runId = newRunId("brief");
    conversation.replaceChildren();
    startBtn.disabled = true;
    status.working("Starting the interview…");
    const text = kickoff.input.value;
    let current = null;
    let early = false; // claude spoke before the start's answer came back
    const { outcome, stop } = await withRunEvents(`brief://${runId}`, (line) => {
      if (line.stream === "stdout") {
        heard += 1;
        if (current) taken(current);
        else early = true;
      }
      const seen = readLine(line);
      if (!seen) return;
      if (line.stream === "stdout") waiting(false);
      say(seen.who, seen.text);
    }, () => call("interview_start", { briefId: briefId.input.value.trim(), runId, kickoff: text }));
    if (!outcome.ok) {
      await stop();
      startBtn.disabled = false;
      status.failed(outcome.error);
      return;
    }
    // The start only registers the session: the kickoff counts as sent once claude answers it.
    const kickoffItem = say("you", text);
    kickoffItem.classList.add("pending");
    kickoffItem.querySelector(".who").textContent = "You (sending)";
    run = current = { runId, stop, timer: null, kickoffItem, answered: false };
    if (early) taken(current);
    // claude may have answered before the start did.
    waiting(!current.answered);
    sendBtn.disabled = false;
    abortBtn.disabled = false;
    showState({ ...outcome.value, state: { kind: "running" }, elapsedSeconds: 0 });
    poll(run);
  }

  // claude is running and reading what it is sent.
  function taken(current) {
    if (current.answered) return;
    current.answered = true;
    current.kickoffItem.classList.remove("pending");
    current.kickoffItem.querySelector(".who").textContent = "You";
  }

  function poll(current) {
    current.timer = setTimeout(async () => {
      const r = await call("interview_status", { runId: current.runId });
      if (run !== current) return;
      if (!r.ok) {
        status.failed(r.error);
        return finish(current);
      }
      showState(r.value);
      if (r.value.state.kind === "running") poll(current);
      else finish(current);
    }, 1000);
  }

  async function finish(current) {
    clearTimeout(current.timer);
    waiting(false);
    // A session that ended before answering never took the kickoff.
    if (!current.answered) {
      current.kickoffItem.remove();
      say("note", "The kickoff was not sent: the interview ended before claude answered. It is still in the Kickoff field.");
    }
    if (run === current) run = null;
    sendBtn.disabled = true;
    abortBtn.disabled = true;
    startBtn.disabled = false;
    await current.stop();
  }

  function showState(s) {
    const st = s.state;
    const pairs = facts([["Brief", s.briefId], ["Elapsed", formatSeconds(s.elapsedSeconds)]]);
    if (st.kind === "running") status.done(h("p", { class: "working" }, h("span", { class: "spinner", "aria-hidden": "true" }), "Interview running."), pairs);
    else if (st.kind === "exited") status.done(h("p", { class: st.code === 0 ? "ok" : "bad" }, st.code === 0 ? "The interview has ended." : `claude ended with exit code ${st.code}.`), pairs);
    else if (st.kind === "aborted") status.done(h("p", { class: "bad" }, st.reason === "timeout" ? "The interview ran out of time." : "The interview was aborted."), pairs);
    else status.failed({ code: st.code, message: st.message }, pairs);
    status.node.dataset.kind = st.kind;
  }

  async function send() {
    if (!run) return;
    const text = reply.input.value;
    sendBtn.disabled = true;
    const before = heard;
    const r = await call("interview_send", { runId: run.runId, text });
    sendBtn.disabled = !run;
    if (!r.ok) {
      sendResult.failed(r.error);
      return;
    }
    sendResult.empty("");
    say("you", text);
    // claude's answer may have come before the send's own.
    waiting(heard === before);
    reply.input.value = "";
    reply.input.focus();
  }

  async function abort() {
    if (!run) return;
    abortBtn.disabled = true;
    const r = await call("interview_abort", { runId: run.runId });
    if (!r.ok) status.failed(r.error);
  }

  const node = h(
    "div",
    {},
    screenHeader(title, "claude asks about a client brief; answer in your own words. Ctrl+Enter sends."),
    section("Start", briefId.row, kickoff.row, actions(startBtn, abortBtn), status.node),
    section("Conversation", conversation, answering, reply.row, actions(sendBtn), sendResult.node),
  );
  return { node };
}

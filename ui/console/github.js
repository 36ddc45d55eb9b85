// GitHub: device-flow sign-in, the connected identity, verify and disconnect.
import { call } from "./call.js";
import { actions, button, facts, h, resultArea, screenHeader, section } from "./dom.js";
import { openUrl } from "./host.js";

export const id = "github";
export const title = "GitHub";

// Copies the device code; the button says whether it worked.
function copyButton(text) {
  const copy = button("Copy code", async () => {
    let ok = false;
    try {
      await navigator.clipboard.writeText(text);
      ok = true;
    } catch {
      const field = h("textarea", { class: "sr", readonly: true }, text);
      document.body.append(field);
      field.select();
      ok = document.execCommand("copy");
      field.remove();
    }
    copy.textContent = ok ? "Copied" : "Copy failed: select the code";
    setTimeout(() => (copy.textContent = "Copy code"), 2000);
  }, { class: "secondary", id: "gh-copy-code" });
  return copy;
}

export function create() {
  const identity = resultArea("Reading the connection…", { id: "gh-identity" });
  const flow = resultArea("Connect to sign in with a code in the browser.", { id: "gh-flow" });
  const connectBtn = button("Connect", connect, { id: "gh-connect", class: "primary" });
  const stopBtn = button("Stop signing in", stop, { id: "gh-stop", class: "secondary", disabled: true });
  const verifyBtn = button("Verify", verify, { id: "gh-verify", class: "secondary" });
  const disconnectBtn = button("Disconnect", disconnect, { id: "gh-disconnect", class: "danger" });

  let timer = null;
  let flowId = null;
  let connected = null; // whether the last answer named an account; null before any

  function showIdentity(who, note) {
    connected = Boolean(who);
    if (!who) {
      identity.done(h("p", { class: "hint" }, note ?? "Not connected."));
      return;
    }
    identity.done(
      h("p", { class: "ok" }, `Connected as ${who.login}${who.verified ? ", confirmed by GitHub" : ""}.`),
      facts([["Login", who.login], ["Scopes", who.scopes.length ? who.scopes.join(", ") : "none"], ["Checked", who.verified ? "just now" : "not checked in this session"]]),
    );
  }

  async function load() {
    identity.working("Reading the connection…");
    const r = await call("github_identity");
    if (!r.ok) identity.failed(r.error);
    else showIdentity(r.value);
  }

  async function verify() {
    identity.working("Asking GitHub…");
    const r = await call("github_identity_verify");
    if (!r.ok) identity.failed(r.error);
    else showIdentity(r.value, "Not connected: no usable token is stored. Connect again.");
  }

  async function disconnect() {
    stop();
    identity.working("Disconnecting…");
    const r = await call("github_disconnect");
    if (!r.ok) {
      identity.failed(r.error);
      return;
    }
    // The host answers the same whether or not anything was stored; the console says what it knew.
    const said = connected === false ? "Not connected: no token was stored on this machine, so nothing was removed."
      : connected ? "Disconnected. The token was removed from this machine."
        : "Disconnected. No token is stored on this machine now.";
    showIdentity(null, said);
    flow.empty();  // the host dropped any pending sign-in too
  }

  function stop() {
    clearTimeout(timer);
    timer = null;
    flowId = null;
    stopBtn.disabled = true;
    connectBtn.disabled = false;
    if (flow.state === "working" || flow.state === "done") flow.info("Signing in was stopped.");
  }

  async function connect() {
    stop();
    connectBtn.disabled = true;
    flow.working("Asking GitHub for a code…");
    const r = await call("github_device_start");
    if (!r.ok) {
      connectBtn.disabled = false;
      flow.failed(r.error);
      return;
    }
    const d = r.value;
    flowId = d.flowId;
    stopBtn.disabled = false;
    // The page keeps its own copy of the expiry and stops there, whatever the host would answer.
    const expiresAt = Date.now() + d.expiresInSeconds * 1000;
    const pace = h("p", { class: "hint", id: "gh-pace" });
    const waiting = h("p", { class: "working" }, h("span", { class: "spinner", "aria-hidden": "true" }), "Waiting for approval…");
    flow.done(
      h("p", {}, "Open the address below, sign in and enter this code:"),
      h("p", { class: "code-row" }, h("span", { class: "user-code", id: "gh-user-code" }, d.userCode), copyButton(d.userCode)),
      h("p", {}, h("a", { href: d.verificationUri, id: "gh-verification", onclick: (e) => { e.preventDefault(); openUrl(d.verificationUri).catch(() => {}); } }, d.verificationUri)),
      facts([["Code expires", new Date(expiresAt).toLocaleTimeString()]]),
      waiting,
      pace,
    );
    const pacing = { id: d.flowId, expiresAt, pace, checks: 0 };
    schedule(pacing, d.intervalSeconds);
  }

  function ended() {
    flowId = null;
    stopBtn.disabled = true;
    connectBtn.disabled = false;
  }

  function schedule(pacing, seconds, note) {
    const every = `Checking every ${seconds} second${seconds === 1 ? "" : "s"}`;
    const checked = pacing.checks ? `; checked ${pacing.checks} time${pacing.checks === 1 ? "" : "s"}` : "";
    pacing.pace.textContent = `${every}${checked}.${note ? ` ${note}` : ""}`;
    pacing.pace.dataset.interval = String(seconds);
    pacing.pace.dataset.checks = String(pacing.checks);
    const wait = Math.max(1, seconds) * 1000;
    const left = pacing.expiresAt - Date.now();
    timer = left <= wait ? setTimeout(() => expire(pacing), Math.max(0, left)) : setTimeout(() => poll(pacing, seconds), wait);
  }

  function expire(pacing) {
    if (flowId !== pacing.id) return;
    ended();
    flow.info("The code expired before it was approved. Connect again for a new code.");
  }

  async function poll(pacing, seconds) {
    if (flowId !== pacing.id) return;
    const r = await call("github_device_poll", { flowId: pacing.id });
    // A sign-in stopped while its last check was on the way may still have connected.
    if (r.ok && r.value.state === "CONNECTED") showIdentity(r.value.identity);
    if (flowId !== pacing.id) return;
    pacing.checks += 1;
    if (!r.ok) {
      // A lost connection or a busy GitHub is waited out, twice as long each time.
      if (["NETWORK", "RATE_LIMITED"].includes(r.error.code)) {
        schedule(pacing, seconds * 2, r.error.message);
        return;
      }
      ended();
      flow.failed(r.error, ["EXPIRED", "DENIED"].includes(r.error.code) ? h("p", { class: "hint" }, "Connect again for a new code.") : null);
      return;
    }
    const p = r.value;
    if (p.state === "CONNECTED") {
      ended();
      flow.info("Signed in.");
      return;
    }
    if (p.state === "SLOW_DOWN") schedule(pacing, p.intervalSeconds, "GitHub asked to check less often.");
    else schedule(pacing, seconds);
  }

  let loaded = false;
  const node = h(
    "div",
    {},
    screenHeader(title, "Pull, push and clone use this connection. The token stays in the system's credential store."),
    section("Connection", identity.node, actions(verifyBtn, disconnectBtn)),
    section("Sign in", actions(connectBtn, stopBtn), flow.node),
  );
  return {
    node,
    onShow() {
      if (!loaded) {
        loaded = true;
        load();
      }
    },
  };
}

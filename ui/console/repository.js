// Repository: a client project folder bound, its status, one file's diff, commits of chosen paths, branches,
// and pull, push and clone with their live output and a cancel button.
import { call, newRunId, withRunEvents } from "./call.js";
import { actions, button, facts, field, folderField, folderPath, gitSaid, h, onEnter, outputLog, resultArea, reveal, screenHeader, section } from "./dom.js";
import { openUrl } from "./host.js";

export const id = "repository";
export const title = "Repository";

export function create(ctx) {
  const bindResult = resultArea("Bind a client repository folder to work on it.", { id: "repo-bind" });
  const folder = folderField("Repository folder", "Choose the client repository folder", (e) => bindResult.failed(e), { id: "repo-path" });
  const expected = field("Expected remote URL (optional)", { id: "repo-expected", spellcheck: "false", placeholder: "https://github.com/studio/client.git" });
  const bindBtn = button("Bind", bind, { id: "repo-bind-run", class: "primary" });
  folder.input.addEventListener("picked", bind);
  folder.input.addEventListener("keydown", (e) => e.key === "Enter" && bind());

  const statusResult = resultArea("Bind a folder to see its changes.", { id: "repo-status" });
  const refresh = button("Refresh", loadStatus, { id: "repo-refresh", class: "secondary", disabled: true });
  const diffResult = resultArea("Choose a changed file to see its diff.", { id: "repo-diff" });
  const message = field("Commit message", { id: "repo-message", multiline: true, rows: 3 });
  const commitBtn = button("Commit selected", commit, { id: "repo-commit", class: "primary", disabled: true });
  const commitResult = resultArea("Select changed files, write a message and commit.", { id: "repo-commit-result" });
  const branchResult = resultArea("Bind a folder to see its branches.", { id: "repo-branches" });
  const newBranch = field("New branch", { id: "repo-new-branch", spellcheck: "false" });
  const createBtn = button("Create and switch", () => switchTo(newBranch.input.value, true), { id: "repo-create-branch", class: "secondary", disabled: true });
  onEnter(newBranch.input, () => !createBtn.disabled && newBranch.input.value.trim() && createBtn.click());

  const log = outputLog("git output", gitLine);
  const runResult = resultArea("Pull, push or clone to see git's output here.", { id: "repo-run" });
  const pullBtn = button("Pull", () => stream("git_pull"), { id: "repo-pull", class: "secondary", disabled: true });
  const pushBtn = button("Push", () => stream("git_push"), { id: "repo-push", class: "secondary", disabled: true });
  const cancelBtn = button("Cancel", cancel, { id: "repo-cancel", class: "danger", disabled: true });
  const prBtn = button("Open pull request", openPullRequest, { id: "repo-pr", class: "secondary", disabled: true });

  const cloneUrl = field("Clone URL", { id: "clone-url", spellcheck: "false", placeholder: "https://github.com/studio/client.git" });
  const cloneResult = resultArea("Clone a repository into a parent folder.", { id: "repo-clone" });
  const cloneParent = folderField("Parent folder", "Choose where the clone goes", (e) => cloneResult.failed(e), { id: "clone-parent" });
  const cloneName = field("Folder name", { id: "clone-name", spellcheck: "false" });
  const cloneBtn = button("Clone", () => stream("git_clone"), { id: "clone-run", class: "primary" });
  cloneUrl.input.addEventListener("input", () => {
    if (!cloneName.input.dataset.touched) cloneName.input.value = nameFromUrl(cloneUrl.input.value);
  });
  cloneName.input.addEventListener("input", () => (cloneName.input.dataset.touched = "1"));

  let bound = null; // {root, currentBranch, originUrl}
  let runningId = null;
  const selected = new Set();
  let entries = []; // the change list shown, with each row's box

  function showBound() {
    bindResult.done(facts([["Root", bound.root], ["Branch", bound.currentBranch ?? "detached HEAD"], ["Origin", bound.originUrl ?? "no origin remote"]]));
  }

  function select(paths) {
    for (const { entry, box } of entries) {
      box.checked = paths.has(entry.path);
      if (box.checked) selected.add(entry.path);
      else selected.delete(entry.path);
    }
    if (allBox) allBox.checked = entries.length > 0 && selected.size === entries.length;
    commitBtn.disabled = selected.size === 0 || runningId !== null;
  }
  let allBox = null;

  const repoButtons = [refresh, commitBtn, createBtn, pullBtn, pushBtn, prBtn];
  function setBound(on) {
    for (const b of repoButtons) b.disabled = !on || runningId !== null;
    commitBtn.disabled = !on || runningId !== null || selected.size === 0;
  }

  async function bind() {
    const expectedRemoteUrl = expected.input.value.trim() || null;
    bindResult.working("Checking the folder…");
    bound = null;
    setBound(false);
    const path = await folderPath(folder.input.value, bindResult);
    if (path === null) {
      statusResult.empty();
      branchResult.empty();
      return;
    }
    const r = await call("git_bind_check", { path, expectedRemoteUrl });
    if (!r.ok) {
      const next = r.error.code === "NOT_A_REPO" ? h("p", { class: "hint" }, "Clone the repository below, or choose another folder.") : null;
      bindResult.failed(r.error, next);
      statusResult.empty();
      branchResult.empty();
      return;
    }
    bound = r.value;
    ctx.repoPath = bound.root;
    ctx.changed();
    showBound();
    setBound(true);
    await Promise.all([loadStatus(), loadBranches()]);
  }

  async function loadStatus() {
    if (!bound) return;
    statusResult.working("Reading the status…");
    const r = await call("git_status", { path: bound.root });
    if (!r.ok) {
      statusResult.failed(r.error);
      return;
    }
    const s = r.value;
    selected.clear();
    entries = [];
    allBox = null;
    setBound(true);
    // A switch or a pull may have moved the branch since the folder was bound.
    if ((s.branch ?? null) !== (bound.currentBranch ?? null)) {
      bound.currentBranch = s.branch ?? null;
      showBound();
    }
    const summary = facts([
      ["Branch", s.branch ?? "detached HEAD"],
      ["Upstream", s.upstream ?? "none"],
      s.upstream ? ["Ahead / behind", `${s.ahead} / ${s.behind}`] : null,
    ]);
    if (s.clean) {
      statusResult.done(summary, h("p", { class: "ok" }, "Nothing to commit: the working tree is clean."));
      return;
    }
    const rows = s.entries.map((entry, i) => {
      const box = h("input", { type: "checkbox", id: `entry-${i}`, "data-path": entry.path, "aria-label": `Select ${entry.path}` });
      entries.push({ entry, box });
      box.addEventListener("change", () => {
        if (box.checked) selected.add(entry.path);
        else selected.delete(entry.path);
        allBox.checked = selected.size === entries.length;
        commitBtn.disabled = selected.size === 0 || runningId !== null;
      });
      return h(
        "tr",
        { dataset: { kind: entry.kind } },
        h("td", {}, box),
        h("td", { class: "path" }, h("label", { for: `entry-${i}` }, h("code", {}, entry.path)), entry.origPath ? h("span", { class: "hint" }, ` from ${entry.origPath}`) : null),
        h("td", {}, kindText(entry.kind)),
        h("td", {}, entry.staged ? "staged" : "work tree"),
        h("td", {}, entry.kind === "UNTRACKED" ? null : button("Diff", () => showDiff(entry), { class: "link", "data-diff": entry.path })),
      );
    });
    allBox = h("input", { type: "checkbox", id: "repo-select-all", "aria-label": "Select every change" });
    allBox.addEventListener("change", () => select(new Set(allBox.checked ? entries.map((e) => e.entry.path) : [])));
    statusResult.done(
      summary,
      h("table", { class: "entries" }, h("thead", {}, h("tr", {}, h("th", {}, allBox), h("th", {}, "Path"), h("th", {}, "Change"), h("th", {}, "Side"), h("th", {}, h("span", { class: "sr" }, "Diff")))), h("tbody", {}, rows)),
    );
  }

  async function showDiff(entry) {
    diffResult.working(`Reading the diff of ${entry.path}…`);
    reveal(diffCard);
    const r = await call("git_diff", { path: bound.root, file: entry.path, staged: entry.staged });
    if (!r.ok) {
      diffResult.failed(r.error);
      return;
    }
    const d = r.value;
    if (d.binary) {
      diffResult.done(h("p", { class: "hint" }, `${entry.path} is a binary file.`));
      return;
    }
    const lines = d.text.split("\n").map((line) =>
      h("span", { class: line.startsWith("+") && !line.startsWith("+++") ? "add" : line.startsWith("-") && !line.startsWith("---") ? "del" : line.startsWith("@@") ? "hunk" : "" }, line, "\n"),
    );
    diffResult.done(
      h("p", { class: "hint" }, `${entry.path}, ${entry.staged ? "staged" : "unstaged"} change`),
      d.text ? h("pre", { class: "diff", tabindex: "0" }, lines) : h("p", { class: "hint" }, "No difference on this side."),
      d.truncated ? h("p", { class: "bad" }, "The diff was cut off.") : null,
    );
    reveal(diffCard);
  }

  async function commit() {
    const paths = [...selected];
    commitResult.working(`Committing ${paths.length} path${paths.length === 1 ? "" : "s"}…`);
    const r = await call("git_commit", { path: bound.root, message: message.input.value, paths });
    if (!r.ok) {
      commitResult.failed(r.error, nextStep(r.error, "git_commit"));
      await loadStatus();
      return;
    }
    commitResult.done(h("p", { class: "ok" }, `Committed ${r.value.files} file${r.value.files === 1 ? "" : "s"} as ${r.value.sha.slice(0, 7)}.`), facts([["Commit", r.value.sha]]));
    message.input.value = "";
    await loadStatus();
  }

  async function loadBranches() {
    if (!bound) return;
    branchResult.working("Listing branches…");
    const r = await call("git_branches", { path: bound.root });
    if (!r.ok) {
      branchResult.failed(r.error);
      return;
    }
    const { branches } = r.value;
    if (branches.length === 0) {
      branchResult.done(h("p", { class: "hint" }, "No branches yet: the repository has no commits."));
      return;
    }
    branchResult.done(
      h(
        "ul",
        { class: "branches" },
        branches.map((b) =>
          h(
            "li",
            { dataset: { branch: b.name } },
            h("code", {}, b.name),
            b.upstream ? h("span", { class: "hint" }, ` → ${b.upstream}`) : null,
            b.current ? h("span", { class: "badge" }, "current") : button("Switch", () => switchTo(b.name, false), { class: "link", "data-switch": b.name }),
          ),
        ),
      ),
    );
  }

  async function switchTo(name, create) {
    branchResult.working(create ? `Creating ${name.trim()}…` : `Switching to ${name}…`);
    const r = await call("git_switch", { path: bound.root, branch: name, create });
    if (!r.ok) {
      const next = r.error.code === "DIRTY_WORKTREE" ? dirtyNextStep() : null;
      branchResult.failed(r.error, [next, button("Show branches", loadBranches, { class: "link" })]);
      return;
    }
    newBranch.input.value = "";
    bound.currentBranch = r.value.branch;
    showBound();
    await Promise.all([loadBranches(), loadStatus()]);
  }

  async function stream(command) {
    let parentDir;
    if (command === "git_clone") {
      const missing = !cloneUrl.input.value.trim() ? "Enter the URL of the repository to clone."
        : !cloneParent.input.value.trim() ? "Choose the parent folder the clone goes into."
          : !cloneName.input.value.trim() ? "Enter the name of the folder to clone into." : null;
      if (missing) {
        cloneResult.info(missing);
        return;
      }
      cloneBtn.disabled = true;
      parentDir = await folderPath(cloneParent.input.value, cloneResult);
      if (parentDir === null) {
        cloneBtn.disabled = false;
        return;
      }
    }
    const runId = newRunId(command.replace("git_", ""));
    let args;
    if (command === "git_clone") args = { url: cloneUrl.input.value.trim(), parentDir, dirName: cloneName.input.value.trim(), runId };
    else args = { path: bound.root, runId };
    const verb = { git_pull: "Pulling", git_push: "Pushing", git_clone: "Cloning" }[command];
    log.clear();
    const said = [];
    runningId = runId;
    setBound(Boolean(bound));
    cloneBtn.disabled = true;
    cancelBtn.disabled = false;
    runResult.working(`${verb}…`);
    const { outcome, stop } = await withRunEvents(`git://line/${runId}`, (line) => {
      if (line.stream === "stderr") said.push(lastPart(line.text));
      log.line(line);
    }, () => call(command, args));
    await stop();
    log.flush();
    runningId = null;
    cancelBtn.disabled = true;
    cloneBtn.disabled = false;
    setBound(Boolean(bound));
    const target = command === "git_clone" ? cloneResult : runResult;
    if (command === "git_clone") runResult.empty("Clone output is shown above.");
    if (!outcome.ok) {
      const e = outcome.error;
      if (e.code === "KILLED") {
        target.info(`Cancelled. ${e.message}`);
      } else {
        target.failed(e, [nextStep(e, command, said), gitSaid(said)]);
      }
      // A failed or stopped pull may still have fetched: ahead and behind are read again.
      if (command !== "git_clone") await loadStatus();
      return;
    }
    if (command === "git_clone") {
      cloneResult.done(h("p", { class: "ok" }, "Cloned."), facts([["Folder", outcome.value.root]]), button("Bind this clone", () => {
        folder.input.value = outcome.value.root;
        bind();
      }, { class: "secondary", id: "clone-bind" }));
      return;
    }
    const v = outcome.value;
    runResult.done(h("p", { class: "ok" }, command === "git_push" ? `Pushed ${v.branch}${v.setUpstream ? " and set its upstream" : ""}.` : `Pulled ${v.branch}.`));
    await loadStatus();
  }

  // The console's own sentence beside a code: what to do next, with the means this console has.
  function nextStep(e, command, said = []) {
    const rejected = said.some((t) => /\[rejected\]|\(fetch first\)|\(non-fast-forward\)/.test(t));
    let text = null;
    if (e.code === "AUTH_FAILED") text = "Connect GitHub on the GitHub screen, then try again.";
    else if (command === "git_push" && (e.code === "MERGE_CONFLICT" || rejected))
      text = "The remote has commits this branch does not have yet. Pull first, then push again.";
    else if (command === "git_pull" && e.code === "MERGE_CONFLICT")
      text = "This branch and its upstream both have new commits, and Pull only fast-forwards. Merge or rebase them in a terminal (for example git pull --rebase), then press Refresh.";
    else if (e.code === "NETWORK") text = "The remote could not be reached. Check the network and the remote's address, then try again.";
    else if (e.code === "DETACHED_HEAD") text = "Switch to a branch under Branches first.";
    else if (e.code === "NO_REMOTE") text = "This repository has no origin remote, so there is nowhere to pull from or push to.";
    else if (e.code === "EMPTY_COMMIT") text = "The selected files hold no changes to commit. Press Refresh to see the current list.";
    else if (command === "git_commit" && /author identity unknown|tell me who you are/i.test(e.message))
      text = "git does not know who is committing. Set user.name and user.email as git says above, then commit again.";
    return text ? h("p", { class: "next" }, text) : null;
  }

  // The host refuses a switch over changed tracked files; untracked files travel along and do not count.
  function dirtyNextStep() {
    const tracked = entries.filter(({ entry }) => entry.kind !== "UNTRACKED").map(({ entry }) => entry.path);
    const n = tracked.length;
    return h(
      "div",
      { class: "next" },
      h("p", {}, n
        ? `${n} tracked file${n === 1 ? " has" : "s have"} changes. Commit ${n === 1 ? "it" : "them"} under Changes, then switch. Untracked files do not block a switch.`
        : "Press Refresh to see the changed tracked files, commit them under Changes, then switch."),
      n ? button("Select the tracked changes", () => {
        select(new Set(tracked));
        reveal(changesCard);
        message.input.focus({ preventScroll: true });
      }, { class: "secondary", id: "repo-select-tracked" }) : null,
    );
  }

  // A pull or push first checks the repository (branch, origin, branches), and those checks cannot be
  // stopped: git_cancel finds no run until git itself starts. So the cancel is asked again until it lands or
  // the call settles, and the person is told it is waiting.
  async function cancel() {
    const id = runningId;
    if (!id) return;
    cancelBtn.disabled = true;
    let told = false;
    for (;;) {
      const r = await call("git_cancel", { runId: id });
      if (runningId !== id) return; // the call settled meanwhile, and its outcome is shown
      if (!r.ok) {
        runResult.failed(r.error);
        return;
      }
      if (r.value) {
        log.note("Cancelling…");
        return;
      }
      if (!told) {
        told = true;
        log.note("Waiting for the checks before git starts; the run is cancelled as soon as it can be.");
        runResult.working("Waiting to cancel: the checks before git starts cannot be stopped…");
      }
      await new Promise((resolve) => setTimeout(resolve, CANCEL_RETRY_MS));
      if (runningId !== id) return;
    }
  }

  async function openPullRequest() {
    const r = await call("git_pr_url", { path: bound.root });
    if (!r.ok) {
      runResult.failed(r.error);
      return;
    }
    try {
      await openUrl(r.value);
      runResult.done(h("p", { class: "ok" }, "Opened the pull request page in the browser."), facts([["Link", r.value]]));
    } catch (rejection) {
      runResult.failed({ code: null, message: typeof rejection === "string" ? rejection : String(rejection) }, facts([["Link", r.value]]));
    }
  }

  const changesCard = section("Changes", actions(refresh), statusResult.node, message.row, actions(commitBtn), commitResult.node);
  const diffCard = section("Diff", diffResult.node);
  const node = h(
    "div",
    {},
    screenHeader(title, "A client project's git repository. The OS repository is never changed from here."),
    section("Folder", folder.row, expected.row, actions(bindBtn), bindResult.node),
    h(
      "div",
      { class: "split" },
      section("Remote", actions(pullBtn, pushBtn, cancelBtn, prBtn), log.node, runResult.node),
      section("Branches", branchResult.node, newBranch.row, actions(createBtn)),
    ),
    h("div", { class: "split" }, changesCard, diffCard),
    section("Clone", cloneUrl.row, cloneParent.row, cloneName.row, actions(cloneBtn), cloneResult.node),
  );
  return {
    node,
    onShow() {
      if (!folder.input.value && ctx.repoPath) folder.input.value = ctx.repoPath;
      log.toEnd();
      // Other screens (QA, export) and other programs write into the folder: the list is read again on return.
      if (bound && runningId === null && statusResult.state !== "working") loadStatus();
    },
  };
}

const CANCEL_RETRY_MS = 100;

// git redraws its progress with carriage returns, and such a line arrives whole: its last state is shown.
function lastPart(text) {
  const parts = text.split("\r").filter((p) => p.trim());
  return parts.length ? parts[parts.length - 1] : text.replaceAll("\r", "");
}

function gitLine(payload) {
  return { text: lastPart(payload.text), kind: payload.stream === "stderr" ? "stderr" : "stdout" };
}

function kindText(kind) {
  return { MODIFIED: "modified", ADDED: "added", DELETED: "deleted", RENAMED: "renamed", COPIED: "copied", TYPE_CHANGED: "type changed", UNTRACKED: "untracked", UNMERGED: "conflict" }[kind] ?? kind;
}

export function nameFromUrl(url) {
  const last = url.trim().replace(/\/+$/, "").split(/[/:]/).pop() ?? "";
  return last.replace(/\.git$/, "");
}

// Environment: whether git and claude can be found and which versions they are.
import { call } from "./call.js";
import { actions, button, facts, h, resultArea, screenHeader, section } from "./dom.js";

export const id = "environment";
export const title = "Environment";

export function create() {
  const git = resultArea("Not checked yet.", { id: "env-git" });
  const claude = resultArea("Not checked yet.", { id: "env-claude" });
  const again = button("Check again", check, { id: "env-check", class: "primary" });

  async function check() {
    again.disabled = true;
    git.working("Looking for git…");
    claude.working("Looking for claude…");
    const [g, c] = await Promise.all([call("git_env_check"), call("interview_preflight")]);
    if (!g.ok) git.failed(g.error);
    else if (!g.value.found) git.done(h("p", { class: "bad" }, "git was not found on this machine. Install git and check again."));
    else git.done(h("p", { class: "ok" }, `git ${g.value.version ?? "(version unknown)"} found.`), facts([["Banner", g.value.banner]]));
    if (!c.ok) claude.failed(c.error);
    else
      claude.done(
        ...c.value.map((row) =>
          h("p", { class: row.ok ? "ok" : "bad" }, row.ok ? `claude found: ${row.detail}` : `claude is not usable: ${row.detail}`),
        ),
      );
    again.disabled = false;
  }

  let checked = false;
  const node = h(
    "div",
    {},
    screenHeader(title, "The programs the host runs: git for repositories, claude for QA runs and brief interviews."),
    section("git", git.node),
    section("claude", claude.node),
    actions(again),
  );
  return {
    node,
    onShow() {
      if (!checked) {
        checked = true;
        check();
      }
    },
  };
}

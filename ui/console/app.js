// The console: a navigation rail and one screen at a time, chosen by the URL fragment (#/repository).
import { h } from "./dom.js";
import { storeGet } from "./host.js";
import * as settings from "./settings.js";
import * as environment from "./environment.js";
import * as library from "./library.js";
import * as repository from "./repository.js";
import * as github from "./github.js";
import * as qa from "./qa.js";
import * as interview from "./interview.js";
import * as metrics from "./metrics.js";
import * as services from "./services.js";

const SCREENS = [settings, environment, library, repository, github, qa, interview, metrics, services];

// What the screens share: the OS repository folder from the settings and the repository folder bound last.
function createContext() {
  const listeners = new Set();
  return {
    osRepoPath: undefined,
    repoPath: "",
    changed() {
      for (const fn of listeners) fn();
    },
    onChange(fn) {
      listeners.add(fn);
    },
    go(id) {
      location.hash = `#/${id}`;
    },
  };
}

export function start(root) {
  const ctx = createContext();
  const views = new Map();
  const nav = h("nav", { class: "rail", "aria-label": "Screens" });
  const brand = h("div", { class: "brand" }, h("span", { class: "brand-mark", "aria-hidden": "true" }, "T"), h("span", { class: "brand-name" }, document.title));
  const list = h("ul", {});
  SCREENS.forEach((screen, index) => {
    const link = h("a", { href: `#/${screen.id}`, id: `nav-${screen.id}`, title: `${screen.title} (Alt+${index + 1})` }, screen.title);
    list.append(h("li", {}, link));
  });
  nav.append(brand, list);
  const main = h("main", { class: "screen", id: "screen" });
  root.replaceChildren(h("div", { class: "console" }, nav, main));

  function show() {
    const id = location.hash.replace(/^#\/?/, "") || SCREENS[0].id;
    const screen = SCREENS.find((s) => s.id === id) ?? SCREENS[0];
    let view = views.get(screen.id);
    if (!view) {
      view = screen.create(ctx);
      view.node.classList.add("view");
      view.node.id = `screen-${screen.id}`;
      views.set(screen.id, view);
    }
    for (const link of list.querySelectorAll("a")) {
      if (link.id === `nav-${screen.id}`) link.setAttribute("aria-current", "page");
      else link.removeAttribute("aria-current");
    }
    // Focus left in the rail, on the page, or on the screen that goes away moves to the new screen's heading,
    // so that the next Tab starts in the screen rather than at the top of the rail.
    const from = document.activeElement;
    const moveFocus = !from || from === document.body || Boolean(from.closest?.(".rail")) || main.contains(from);
    main.replaceChildren(view.node);
    main.dataset.screen = screen.id;
    main.scrollTop = 0;
    const heading = view.node.querySelector("h1");
    if (heading && moveFocus) heading.focus({ preventScroll: true });
    view.onShow?.();
  }

  window.addEventListener("hashchange", show);
  window.addEventListener("keydown", (e) => {
    if (!e.altKey || e.ctrlKey || e.metaKey) return;
    const n = Number.parseInt(e.key, 10);
    if (n >= 1 && n <= SCREENS.length) {
      e.preventDefault();
      ctx.go(SCREENS[n - 1].id);
    }
  });
  show();
  loadSettings(ctx).then(() => {
    ctx.changed();
    views.get(main.dataset.screen)?.onShow?.();
    document.documentElement.dataset.ready = "true";
  });
}

// The page takes the theme stored at start, as the window did; a later change waits for the next start.
async function loadSettings(ctx) {
  try {
    const theme = await storeGet("theme");
    if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;
    const osRepo = await storeGet("os_repo_path");
    if (typeof osRepo === "string") ctx.osRepoPath = osRepo;
  } catch {
    // Without the store the console still works; the settings screen shows the store's error.
  }
}


// The window: queries and the maximise toggle.
import { invoke } from "./core.js";

// Any window query by its operation name: "title", "is_maximized", "inner_size", "scale_factor", ...
export function query(operation) { return invoke("plugin:window|" + operation, { label: "main" }); }

export function toggleMaximize() { return invoke("plugin:window|internal_toggle_maximize", { label: "main" }); }

// Moving the window by hand from the page; this window's permissions refuse it (the title bar moves it).
export function startDragging() { return invoke("plugin:window|start_dragging", { label: "main" }); }

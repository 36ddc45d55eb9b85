// Entry of the console: mounts into #root. The shell's page defaults (link clicks, alert) come first.
import "../shell/defaults.js";
import { start } from "../console/app.js";

start(document.getElementById("root"));

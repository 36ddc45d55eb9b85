// Entry of the console: mounts into #root. The shell installs its page defaults (link clicks, alert) itself.
import { start } from "../console/app.js";

start(document.getElementById("root"));

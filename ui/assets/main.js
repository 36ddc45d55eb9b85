// Entry of the console: mounts into #root.
import { start } from "../console/app.js";

start(document.getElementById("root"));

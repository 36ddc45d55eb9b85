// Signed updates: check, download in the background, install on the user's request, then restart (process.js).
import { invoke, Channel, Resource } from "./core.js";

export class Update extends Resource {
  constructor(meta) {
    super(meta.rid);
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
  }
  // onEvent receives {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}} and
  // {event: "Finished"}. The bytes stay with the shell until install() or close().
  download(onEvent = () => {}) {
    const channel = new Channel();
    channel.onmessage = onEvent;
    return invoke("plugin:updater|download", { rid: this.rid, onEvent: channel });
  }
  // Verifies the downloaded package's signature and only then replaces the program's file.
  install() { return invoke("plugin:updater|install", { rid: this.rid }); }
  // Both steps at once; this window's permissions refuse it.
  downloadAndInstall(onEvent = () => {}) {
    const channel = new Channel();
    channel.onmessage = onEvent;
    return invoke("plugin:updater|download_and_install", { rid: this.rid, onEvent: channel });
  }
}

// An Update when the feed offers a newer version, else null.
export async function check() {
  const meta = await invoke("plugin:updater|check", {});
  return meta === null ? null : new Update(meta);
}

// The settings store the page shares with the host: one store per file, the same object on both sides.
import { invoke, Resource } from "./core.js";

export class Store extends Resource {
  // Opens the store by file name ("settings.json"); an open store is returned as it is.
  static async load(path, options = {}) {
    return new Store(await invoke("plugin:store|load", { path, options }));
  }
  // The store when it is already open, else null.
  static async get(path) {
    const rid = await invoke("plugin:store|get_store", { path });
    return rid === null ? null : new Store(rid);
  }
  // The value, or undefined when the key is absent.
  async get(key) {
    const [value, exists] = await invoke("plugin:store|get", { rid: this.rid, key });
    return exists ? value : undefined;
  }
  set(key, value) { return invoke("plugin:store|set", { rid: this.rid, key, value }); }
  has(key) { return invoke("plugin:store|has", { rid: this.rid, key }); }
  delete(key) { return invoke("plugin:store|delete", { rid: this.rid, key }); }
  clear() { return invoke("plugin:store|clear", { rid: this.rid }); }
  reset() { return invoke("plugin:store|reset", { rid: this.rid }); }
  keys() { return invoke("plugin:store|keys", { rid: this.rid }); }
  values() { return invoke("plugin:store|values", { rid: this.rid }); }
  entries() { return invoke("plugin:store|entries", { rid: this.rid }); }
  length() { return invoke("plugin:store|length", { rid: this.rid }); }
  reload() { return invoke("plugin:store|reload", { rid: this.rid }); }
  save() { return invoke("plugin:store|save", { rid: this.rid }); }
}

export function load(path, options) { return Store.load(path, options); }

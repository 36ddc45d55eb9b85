// Reads of files and folders in the read scope: picked files and folders, and the granted OS repository.
import { invoke } from "./core.js";

function bytesOf(base64) {
  const text = atob(base64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

export function exists(path) { return invoke("plugin:fs|exists", { path }); }

// [{name, isDirectory, isFile, isSymlink}], sorted by name.
export function readDir(path) { return invoke("plugin:fs|read_dir", { path }); }

// The file's bytes as a Uint8Array.
export async function readFile(path) { return bytesOf(await invoke("plugin:fs|read_file", { path })); }

export function readTextFile(path) { return invoke("plugin:fs|read_text_file", { path }); }

// {isFile, isDirectory, isSymlink, size, mtime, atime, birthtime, readonly, mode, ...}; times as Date or null.
export async function stat(path) {
  const info = await invoke("plugin:fs|stat", { path });
  for (const k of ["mtime", "atime", "birthtime"]) info[k] = info[k] === null ? null : new Date(info[k]);
  return info;
}

// The page's one way to reach the core. Inside the desktop shell the WebKit
// script-message handler "ipc" answers each call; in served mode a WebSocket to
// the serving address carries calls and events; browser tests install a
// scripted transport as window.__velkMock before the page loads. The interface
// code above this module is the same in all three.

import { i18next, text } from "./i18n";
import { askForPath } from "./pathPrompt";

export type Payload = unknown;
export type Listener = (payload: Payload) => void;
export type Release = () => void;

export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<Payload>;
}

interface WebKitHandler {
  postMessage(message: unknown): Promise<unknown>;
}

const listeners = new Map<string, Set<Listener>>();

// Called by the core (script evaluation or WebSocket frame) for every event.
export function dispatch(event: string, payload: Payload): void {
  for (const listener of [...(listeners.get(event) ?? [])]) {
    try {
      listener(payload);
    } catch (error) {
      console.error(`listener of ${event} failed`, error);
    }
  }
}

function addListener(event: string, listener: Listener): Release {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const entry = (payload: Payload) => listener(payload);
  set.add(entry);
  return () => set.delete(entry);
}

function webkitHandler(): WebKitHandler | undefined {
  const webkit = (window as unknown as { webkit?: { messageHandlers?: Record<string, WebKitHandler> } })
    .webkit;
  return webkit?.messageHandlers?.ipc;
}

class WebKitTransport implements Transport {
  constructor(private readonly handler: WebKitHandler) {}

  async invoke(cmd: string, args: Record<string, unknown>): Promise<Payload> {
    // The handler rejects with the core's error text.
    return this.handler.postMessage({ cmd, args });
  }
}

const KEY_STORE = "velk.served.key";

// The per-run key arrives in the address fragment (#key=...), which the browser
// never sends to a server; it is kept for reloads of this tab only.
function servedKey(): string {
  const fragment = new URLSearchParams(location.hash.slice(1));
  const key = fragment.get("key");
  if (key) {
    sessionStorage.setItem(KEY_STORE, key);
    history.replaceState(null, "", location.pathname + location.search);
    return key;
  }
  return sessionStorage.getItem(KEY_STORE) ?? "";
}

interface Pending {
  resolve: (value: Payload) => void;
  reject: (reason: unknown) => void;
}

// Where a served page finds the local files the core admitted; told with the
// accepted key.
let servedAssets = "";
// And where it finds "stream:" media addresses.
let servedStreams = "";

class SocketTransport implements Transport {
  private readonly pending = new Map<number, Pending>();
  private nextId = 1;
  private readonly open: Promise<WebSocket>;

  constructor(key: string) {
    this.open = new Promise((resolve, reject) => {
      const socket = new WebSocket(`ws://${location.host}/ipc`);
      socket.onopen = () => socket.send(JSON.stringify({ type: "auth", key }));
      socket.onmessage = (message) => {
        const frame = JSON.parse(String(message.data));
        if (frame.type === "auth") {
          servedAssets = typeof frame.assets === "string" ? frame.assets : "";
          servedStreams = typeof frame.streams === "string" ? frame.streams : "";
          resolve(socket);
        }
        else this.receive(frame);
      };
      socket.onclose = () => {
        const closed = new Error(text("common.coreClosed"));
        reject(closed);
        for (const entry of this.pending.values()) entry.reject(closed);
        this.pending.clear();
      };
    });
    this.open.catch(() => undefined);
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<Payload> {
    const socket = await this.open;
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      socket.send(JSON.stringify({ type: "call", id, cmd, args }));
    });
  }

  private receive(frame: { type: string; [member: string]: unknown }): void {
    if (frame.type === "event") {
      dispatch(String(frame.event), frame.payload);
      return;
    }
    if (frame.type !== "reply") return;
    const entry = this.pending.get(Number(frame.id));
    if (!entry) return;
    this.pending.delete(Number(frame.id));
    if (frame.ok) entry.resolve(frame.value);
    // Sign-in commands fail with objects ({kind, wait_ms, text}); keep them whole.
    else entry.reject(typeof frame.error === "string" ? new Error(frame.error) : frame.error);
  }
}

let transport: Transport | undefined;

function pickTransport(): Transport {
  const mock = (window as unknown as { __velkMock?: Transport }).__velkMock;
  if (mock) return mock;
  const handler = webkitHandler();
  return handler ? new WebKitTransport(handler) : new SocketTransport(servedKey());
}

// Served pages reach the core over the socket; a scripted core in the browser
// tests says so itself ({ served: true }).
export function isServed(): boolean {
  transport ??= pickTransport();
  if (transport instanceof SocketTransport) return true;
  return (transport as { served?: unknown }).served === true;
}

// The address of a local file the core admitted, at a thumbnail side (160,
// 256, 320, 2048) or as stored; the desktop shell's asset scheme, or the
// served page's own prefix.
export function localFileAddress(path: string, size?: number): string {
  transport ??= pickTransport();
  const query = size === undefined ? "" : `?size=${size}`;
  const base = isServed() ? servedAssets : "asset://localhost/";
  return `${base}${encodeURIComponent(path)}${query}`;
}

// A "stream:" media address as this page loads it: as it is in the desktop
// shell, under the served page's own prefix otherwise.
export function mediaAddress(uri: string): string {
  transport ??= pickTransport();
  return isServed() && uri.startsWith("stream://") ? servedStreams + uri.slice("stream://".length) : uri;
}

// The core words chat rows in the language the page that spoke last told it,
// one setting for all its pages; a read whose answer holds chat words carries
// the page's own language, which the core words that answer in.
const WORDED_CHAT_READS = new Set([
  "velk_chat_contacts",
  "velk_chat_devices",
  "velk_chat_find",
  "velk_chat_history",
  "velk_chat_list",
  "velk_chat_members",
  "velk_chat_search",
]);

export function tellChatLanguage(language: string): void {
  invoke("velk_chat_language", { lang: language }).catch(() => undefined);
}

export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<Payload> {
  transport ??= pickTransport();
  if (WORDED_CHAT_READS.has(cmd) && i18next.language) return transport.invoke(cmd, { lang: i18next.language, ...args });
  return transport.invoke(cmd, args);
}

// The core delivers every event to every application page, so registration is
// local; it still completes asynchronously, as a shell-side registration would,
// and callers must not rely on it being done at once.
export async function listen(event: string, listener: Listener): Promise<Release> {
  await Promise.resolve();
  return addListener(event, listener);
}

// For components: the returned release also works when called before the
// registration finished, in which case the late listener is released at once.
export function subscribe(event: string, listener: Listener): Release {
  let released = false;
  let release: Release | undefined;
  listen(event, (payload) => {
    if (!released) listener(payload);
  }).then((done) => {
    if (released) done();
    else release = done;
  });
  return () => {
    released = true;
    release?.();
  };
}

// For calls whose failure changes nothing on the page.
export function quietly(call: Promise<unknown>): void {
  call.catch(() => undefined);
}

// Reaches every application webview ("main" and "layer"), this one included.
export function emit(event: string, payload?: Payload): Promise<void> {
  return invoke("plugin:event|emit", { event, payload }).then(() => undefined);
}

interface DialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: { name?: string; extensions?: string[] }[];
}

export const shell = {
  focusWindow: () => invoke("plugin:window|set_focus"),
  focusWebview: () => invoke("plugin:webview|set_webview_focus"),
  startDragging: () => invoke("plugin:window|start_dragging"),
  isMaximized: () => invoke("plugin:window|is_maximized").then(Boolean),
  maximize: () => invoke("plugin:window|maximize"),
  unmaximize: () => invoke("plugin:window|unmaximize"),
  appVersion: () => invoke("plugin:app|version").then(String),
  // The updater answers null when nothing newer is offered, or { version, body };
  // it rejects with its own words when the check fails.
  checkUpdate: () => invoke("plugin:updater|check"),
  // Installs what the last check offered.
  installUpdate: () => invoke("plugin:updater|download_and_install").then(() => undefined),
  message: (text: string, kind: "info" | "warning" | "error" = "info") =>
    invoke("plugin:dialog|message", { message: text, kind }),
  // The served shell has no file dialog and answers every one as cancelled, so
  // there the page asks for the path itself.
  open: (options: DialogOptions & { directory?: boolean; multiple?: boolean }): Promise<Payload> =>
    isServed() ? askForPath({ kind: "open", ...options }) : invoke("plugin:dialog|open", { options }),
  save: (options: DialogOptions): Promise<Payload> =>
    isServed() ? askForPath({ kind: "save", ...options }) : invoke("plugin:dialog|save", { options }),
  // The window's page cannot read the clipboard without a gesture, so the
  // desktop shell keeps it; a served page has its browser's.
  clipboard: (): { writeText(text: string): Promise<void>; readText(): Promise<string> } | undefined =>
    isServed()
      ? (globalThis.navigator as Navigator | undefined)?.clipboard
      : {
          writeText: (text) => invoke("plugin:clipboard-manager|write_text", { text }).then(() => undefined),
          readText: () => invoke("plugin:clipboard-manager|read_text").then((text) => (typeof text === "string" ? text : "")),
        },
};

export interface Bridge {
  invoke: typeof invoke;
  listen: typeof listen;
  dispatch: typeof dispatch;
  mediaAddress: typeof mediaAddress;
}

// The core delivers events to window.__velk.dispatch; the served socket is
// opened at once so its events are not missed.
export function installBridge(): Bridge {
  const bridge: Bridge = { invoke, listen, dispatch, mediaAddress };
  (window as unknown as { __velk: Bridge }).__velk = bridge;
  transport ??= pickTransport();
  return bridge;
}

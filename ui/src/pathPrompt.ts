// The page's own answer to the shell's open and save dialogs where the shell
// has none (served mode: the page may be open in a browser on another screen,
// with no display beside the core). The person types a path on the machine
// running the application; the answer has the shape the dialog plug-in gives.

export interface DialogFilter {
  name?: string;
  extensions?: string[];
}

export interface PathRequest {
  kind: "open" | "save";
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: unknown[];
}

export type PathAnswer = string | string[] | null;

// What the field asks for. A folder wins over several files, as in the shell,
// which then answers a single path.
export type PromptMode = "file" | "files" | "folder" | "saveAs";

export function promptMode(request: PathRequest): PromptMode {
  if (request.kind === "save") return "saveAs";
  if (request.directory) return "folder";
  return request.multiple ? "files" : "file";
}

// "CSV files (.csv); Images (.png, .jpg)"; the catch-all "*" says nothing.
export function filtersHint(filters: unknown): string {
  if (!Array.isArray(filters)) return "";
  const parts: string[] = [];
  for (const filter of filters) {
    if (!filter || typeof filter !== "object") continue;
    const { name, extensions } = filter as { name?: unknown; extensions?: unknown };
    const label = typeof name === "string" ? name.trim() : "";
    const endings = (Array.isArray(extensions) ? extensions : [])
      .filter((ending): ending is string => typeof ending === "string")
      .map((ending) => ending.trim().replace(/^\*?\.+/, ""))
      .filter((ending) => ending !== "" && ending !== "*")
      .map((ending) => `.${ending}`);
    const list = [...new Set(endings)].join(", ");
    if (label && list) parts.push(`${label} (${list})`);
    else if (label || list) parts.push(label || list);
  }
  return parts.join("; ");
}

export type ReadAnswer = { ok: true; value: string | string[] } | { ok: false; problem: "empty" | "notWhole" };

// The core expands nothing ("~", "$HOME", relative names), so only a whole path
// reaches it. Whether the file exists is for the command that uses it to say.
export function isWholePath(path: string): boolean {
  return path.startsWith("/");
}

export function readAnswer(typed: string, mode: PromptMode): ReadAnswer {
  const lines = typed.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== "");
  if (lines.length === 0) return { ok: false, problem: "empty" };
  // A single path is one line: a pasted second line is more likely a slip than part of a name.
  if (mode !== "files" && lines.length > 1) return { ok: false, problem: "notWhole" };
  if (!lines.every(isWholePath)) return { ok: false, problem: "notWhole" };
  return { ok: true, value: mode === "files" ? [...new Set(lines)] : lines[0] };
}

// A suggested name alone still needs its folder typed in front of it.
export function initialText(request: PathRequest): { text: string; caretAtStart: boolean } {
  const suggested = typeof request.defaultPath === "string" ? request.defaultPath.trim() : "";
  return { text: suggested, caretAtStart: suggested !== "" && !isWholePath(suggested) };
}

export interface Asked {
  id: number;
  request: PathRequest;
  settle(answer: PathAnswer): void;
}

// One prompt at a time; later requests wait their turn. A request made before
// the frame mounts its prompt waits for it.
let waiting: Asked[] = [];
let lastId = 0;
const watchers = new Set<() => void>();

function changed() {
  for (const watcher of [...watchers]) watcher();
}

export function askForPath(request: PathRequest): Promise<PathAnswer> {
  return new Promise((resolve) => {
    const asked: Asked = {
      id: ++lastId,
      request,
      settle(answer) {
        if (!waiting.includes(asked)) return;
        waiting = waiting.filter((entry) => entry !== asked);
        resolve(answer);
        changed();
      },
    };
    waiting = [...waiting, asked];
    changed();
  });
}

// For the prompt component (useSyncExternalStore).
export function currentAsk(): Asked | undefined {
  return waiting[0];
}

export function watchAsks(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

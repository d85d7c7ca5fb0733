// The frame's pure rules: views and their parents, the tab list and its saved
// order, open questions, and the keyboard table.
import type { WebTab } from "../webTabs";

export const VIEW_IDS = [
  "home", "photos", "places", "files", "music", "email", "contacts", "chats", "drive", "team",
  "tools", "recording", "web", "browsing", "page-copy", "velk-devices", "thoughts", "dashboard",
  "question", "models", "history", "passwords", "settings",
] as const;
export type ViewId = (typeof VIEW_IDS)[number];

export const SUB_VIEWS: Partial<Record<ViewId, { parent: ViewId; parentLabel: string; label: string }>> = {
  places: { parent: "photos", parentLabel: "nav.photos", label: "home.doors.places" },
  files: { parent: "home", parentLabel: "nav.home", label: "home.doors.documents" },
  recording: { parent: "tools", parentLabel: "nav.tools", label: "tools.recording.name" },
  thoughts: { parent: "home", parentLabel: "nav.home", label: "thoughts.title" },
  dashboard: { parent: "home", parentLabel: "nav.home", label: "home.under.read" },
};

export const SIDEBAR_ENTRIES: { view: ViewId; label: string }[] = [
  { view: "home", label: "nav.home" },
  { view: "photos", label: "nav.photos" },
  { view: "music", label: "nav.music" },
  { view: "email", label: "nav.email" },
  { view: "contacts", label: "nav.contacts" },
  { view: "chats", label: "nav.velkChats" },
  { view: "drive", label: "nav.drive" },
  { view: "team", label: "nav.team" },
  { view: "velk-devices", label: "nav.velkDevices" },
  { view: "passwords", label: "nav.passwords" },
  { view: "models", label: "nav.models" },
  { view: "history", label: "nav.history" },
  { view: "tools", label: "nav.tools" },
];

export function tabView(view: ViewId): ViewId {
  if (view === "question") return "history";
  if (view === "page-copy") return "browsing";
  return SUB_VIEWS[view]?.parent ?? view;
}

// The key of the text that names a view on the home tab.
export function viewLabel(view: ViewId): string {
  const entry = SIDEBAR_ENTRIES.find((candidate) => candidate.view === view);
  if (entry) return entry.label;
  if (view === "settings") return "box.settings";
  if (view === "dashboard") return "box.library";
  if (view === "browsing") return "nav.web";
  return SUB_VIEWS[view]?.label ?? `nav.${view}`;
}

export interface Tab {
  key: string;
  kind: "local" | "web";
  world: "known" | "unknown";
  tab?: WebTab;
}

export const HOME_KEY = "local";
export const webKey = (id: string) => `web:${id}`;

export function orderTabs(webTabs: WebTab[], savedOrder: string[]): Tab[] {
  const position = (key: string) => {
    const index = savedOrder.indexOf(key);
    return index < 0 ? Number.MAX_SAFE_INTEGER : index;
  };
  const web = webTabs
    .map((tab): Tab => ({ key: webKey(tab.id), kind: "web", world: "unknown", tab }))
    .sort((a, b) => position(a.key) - position(b.key));
  return [{ key: HOME_KEY, kind: "local", world: "known" }, ...web];
}

export function parseSavedOrder(stored: string | null): string[] {
  try {
    const value = JSON.parse(stored ?? "");
    return Array.isArray(value) && value.length > 0 ? value.map(String) : [];
  } catch {
    return [];
  }
}

// The tab to pick when `key` closes: none unless it is the active one.
export function neighbourOnClose(tabs: Tab[], key: string, activeKey: string): string | undefined {
  if (key !== activeKey) return undefined;
  const index = tabs.findIndex((tab) => tab.key === key);
  if (index < 0) return undefined;
  return (tabs[index + 1] ?? tabs[index - 1])?.key;
}

export const MAX_QUESTIONS = 6;

export function withQuestion<Q extends { id: string }>(open: Q[], question: Q): Q[] {
  if (open.some((entry) => entry.id === question.id)) return open;
  return [...open, question].slice(-MAX_QUESTIONS);
}

export type Shortcut = "sidebar" | "newTab" | "location" | "box";

export interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  editable: boolean;
}

// Where typing goes into a text: its keys are the field's, never a shortcut's.
export function isEditable(target: EventTarget | null): boolean {
  const element = target as Partial<Pick<HTMLElement, "isContentEditable" | "tagName">> | null;
  return Boolean(element && (element.isContentEditable || element.tagName === "INPUT" || element.tagName === "TEXTAREA"));
}

export interface SlashCount {
  count: number;
  at: number;
}

export const DOUBLE_SLASH_MS = 400;

// What a key press does, and the slash counter after it.
export function keyAction(key: KeyLike, slash: SlashCount, now: number): { action?: Shortcut; slash: SlashCount } {
  const command = key.metaKey || key.ctrlKey;
  const letter = key.key.toLowerCase();
  if (command && key.shiftKey && letter === "l") return { action: "sidebar", slash };
  if (command && !key.shiftKey && letter === "t") return { action: "newTab", slash };
  if (command && !key.shiftKey && letter === "l") return { action: "location", slash };
  if (command && letter === "k") return { action: "box", slash: { count: 0, at: 0 } };
  if (key.editable || key.metaKey || key.ctrlKey || key.altKey) return { slash };
  if (key.key !== "/") return { slash: { count: 0, at: 0 } };
  const count = slash.count > 0 && now - slash.at < DOUBLE_SLASH_MS ? slash.count + 1 : 1;
  if (count >= 2) return { action: "box", slash: { count: 0, at: 0 } };
  return { slash: { count, at: now } };
}

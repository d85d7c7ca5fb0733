// The web view's rules apart from drawing: which page it follows, how page
// changes reach the toolbar, and where the pages must lie.
import { shownAddress } from "../address";
import type { WebTabs } from "../webTabs";

// The toolbar's view of the page it follows.
export interface Followed {
  tabId: string | null;
  url: string;
  field: string;
  title: string;
  loading: boolean;
  editing: boolean;
}

export const NOTHING_FOLLOWED: Followed = { tabId: null, url: "", field: "", title: "", loading: false, editing: false };

// The view has tabs when there are any, or one was opened from it and the list has not caught up yet.
export function hasTabs(tabs: WebTabs, openedHere: boolean): boolean {
  return tabs.tabs.length > 0 || openedHere;
}

// No page shows over a blank active tab, or with no tabs: the view's own content does.
export function showsPage(tabs: WebTabs, openedHere: boolean): boolean {
  if (!hasTabs(tabs, openedHere)) return false;
  const active = tabs.tabs.find((tab) => tab.id === tabs.active);
  return Boolean(active && active.url && active.url !== "about:blank");
}

// A new active tab: the toolbar takes its address, title and loading flag, and editing stops.
export function followActive(tabs: WebTabs): Followed {
  const active = tabs.tabs.find((tab) => tab.id === tabs.active);
  if (!active) return { ...NOTHING_FOLLOWED, tabId: tabs.active };
  return {
    tabId: active.id, url: active.url, field: shownAddress(active.url), title: active.title ?? "",
    loading: Boolean(active.loading), editing: false,
  };
}

// The toolbar after a new tab list: a new active tab is followed, except that
// what the person is typing stays when that tab has only just been opened
// (the field was focused for it before it existed).
export function followTabs(followed: Followed, before: WebTabs, tabs: WebTabs): Followed {
  if (tabs.active === followed.tabId) return followed;
  const next = followActive(tabs);
  const isActive = (tab: { id: string }) => String(tab.id) === String(tabs.active);
  const opened = tabs.tabs.some(isActive) && !before.tabs.some(isActive);
  return followed.editing && opened ? { ...next, field: followed.field, editing: true } : next;
}

// "web-changed": about another tab it changes nothing; an address reaches the field only while the person is not typing.
export function applyChanged(followed: Followed, payload: unknown): Followed {
  if (!payload || typeof payload !== "object") return followed;
  const change = payload as { tab?: unknown; url?: unknown; title?: unknown; loading?: unknown };
  // The application numbers its tabs; compared as text, whichever way either side wrote it.
  if (followed.tabId !== null && String(change.tab) !== String(followed.tabId)) return followed;
  const next = { ...followed };
  if (typeof change.title === "string") next.title = change.title;
  if (typeof change.loading === "boolean") next.loading = change.loading;
  if (typeof change.url === "string" && change.url) {
    next.url = change.url;
    if (!followed.editing) next.field = shownAddress(change.url);
  }
  return next;
}

export type Way = "back" | "forward" | "reload" | "stop";

// Reload turns into stop while a page loads.
export function reloadOrStop(loading: boolean): Way {
  return loading ? "stop" : "reload";
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The content area in the window's CSS pixels, as the tab commands take it.
export function rectOf(element: Pick<Element, "getBoundingClientRect">): Rect {
  const box = element.getBoundingClientRect();
  return { x: box.left, y: box.top, width: box.width, height: box.height };
}

// What outlives one open chat in the pane: the messages still being sent
// (shown only in their own chat, resent under the same id) and when a typing
// notice last went to each chat.
import type { Pending } from "./paneRules";

let pending: Pending[] = [];
const watchers = new Set<() => void>();
const typingSent = new Map<string, number>();

const changed = () => [...watchers].forEach((watcher) => watcher());

export const pendingNow = () => pending;
export function watchPending(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}
export function putPending(next: Pending) {
  pending = pending.some((p) => p.id === next.id) ? pending.map((p) => (p.id === next.id ? next : p)) : [...pending, next];
  changed();
}
export function dropPending(id: string) {
  pending = pending.filter((p) => p.id !== id);
  changed();
}

export const lastTyping = (chatId: string) => typingSent.get(chatId);
export const markTyping = (chatId: string, at: number) => typingSent.set(chatId, at);

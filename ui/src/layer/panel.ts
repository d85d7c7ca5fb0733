// The layer's page panel apart from drawing: which page it is about, what
// the reading memory holds of it, and its two edits. Every failure leaves the
// panel as far as it got.

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface Passage {
  id: string;
  // Handed back whole to web_show_passage; `exact` is what is shown.
  quote: Record<string, unknown> & { exact: string };
  note: string;
}

export interface PanelState {
  page: { url: string; title: string } | null;
  kept: boolean;
  note: string;
  passages: Passage[];
  read: boolean;
  forgotten: boolean;
}

export const EMPTY_PANEL: PanelState = { page: null, kept: false, note: "", passages: [], read: false, forgotten: false };

const isObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === "object";
const text = (value: unknown): string => (typeof value === "string" ? value : "");

// Only a web page has a panel; a new tab or a local page has none.
export function isWebPage(url: string): boolean {
  return /^https?:/i.test(url);
}

// The active tab of a web_tabs answer, when it shows a web page.
export function activePage(answer: unknown): { url: string; title: string } | null {
  if (!isObject(answer) || !Array.isArray(answer.tabs)) return null;
  const tab = answer.tabs.find((entry) => isObject(entry) && entry.id === answer.active);
  if (!isObject(tab) || !isWebPage(text(tab.url))) return null;
  return { url: text(tab.url), title: text(tab.title) };
}

export function readPassages(answer: unknown): Passage[] {
  if (!Array.isArray(answer)) return [];
  return answer.flatMap((entry) => {
    if (!isObject(entry) || !isObject(entry.quote) || typeof entry.quote.exact !== "string") return [];
    return [{ id: text(entry.id), quote: entry.quote as Passage["quote"], note: text(entry.note) }];
  });
}

// Asks for the active tab, then its marks, passages and reading at once;
// `take` gets each change while `alive` says the panel is still open.
export async function loadPanel(invoke: Invoke, take: (change: Partial<PanelState>) => void, alive: () => boolean): Promise<void> {
  let page: PanelState["page"];
  try {
    page = activePage(await invoke("web_tabs"));
  } catch {
    return;
  }
  if (!page || !alive()) return;
  take({ page });
  const url = page.url;
  const settle = <T>(call: Promise<unknown>, use: (answer: unknown) => T, apply: (value: T) => Partial<PanelState>) =>
    call.then((answer) => alive() && take(apply(use(answer))), () => undefined);
  await Promise.all([
    settle(invoke("web_marks", { url }), (answer) => (isObject(answer) ? answer : {}),
      (marks) => ({ kept: marks.kept === true, note: text(marks.note) })),
    settle(invoke("web_passages", { url }), readPassages, (passages) => ({ passages })),
    // A reading that cannot be told counts as none.
    invoke("web_is_read", { url }).then((answer) => alive() && take({ read: answer === true }), () => alive() && take({ read: false })),
  ]);
}

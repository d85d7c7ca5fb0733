// The web view: a toolbar over the area where the application lays the active
// tab's page. It follows the tabs, opens what is typed or handed to it, and
// tells the application where the area lies while it is shown.
import { useEffect, useRef, useState, useSyncExternalStore, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke, subscribe } from "../bridge";
import { StepUpPrompt } from "../passwords/StepUpPrompt";
import type { WebTabs } from "../webTabs";
import { choiceLabel, type WebLogins, type LoginsState } from "./logins";
import { PageHistory } from "./PageHistory";
import { hasTabs, rectOf, reloadOrStop, showsPage } from "./rules";
import { WebStore, type WebState } from "./store";

export interface WebRequests {
  // Raised to open a new tab, and to put the focus in the address field.
  newTab: number;
  toAddress: number;
  // A page to open; `at` tells two requests for one address apart.
  opening: { url: string; at: number } | null;
}

const TOOL = "rounded-md px-2 py-1 text-sm hover:bg-[var(--bg-secondary)] disabled:opacity-40";

export function WebView({ active, tabs, requests }: { active: boolean; tabs: WebTabs; requests: WebRequests }) {
  const [store] = useState(() => new WebStore(invoke));
  const { t } = useTranslation();
  const state = useSyncExternalStore(store.watch, store.snapshot, store.snapshot);
  const area = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const handled = useRef({ newTab: requests.newTab, toAddress: requests.toAddress, opening: requests.opening?.at ?? 0 });
  const withTabs = hasTabs(state.tabs, state.openedHere);
  const here = () => (area.current ? rectOf(area.current) : { x: 0, y: 0, width: 1, height: 1 });

  useEffect(() => store.takeTabs(tabs), [store, tabs]);
  useEffect(() => subscribe("web-changed", (payload) => store.changed(payload)), [store]);
  useEffect(() => subscribe("web-login-seen", (payload) => store.logins.seen(payload)), [store]);
  useEffect(() => subscribe("web-marked", (payload) => store.marked(payload)), [store]);
  useEffect(() => subscribe("web-media-ended", (payload) => store.mediaEnded(payload)), [store]);
  useEffect(() => subscribe("media-key", (payload) => store.mediaKey(payload)), [store]);

  // The step-up card is drawn by this page, so the pages, which lie above it, step aside meanwhile.
  const proving = state.logins.stepUp.open;
  useEffect(() => {
    store.place(active && !proving, area.current);
    if (!active || proving || !area.current) return;
    void store.restoreOnce(rectOf(area.current));
    if (!withTabs) return;
    const watched = area.current;
    const watcher = new ResizeObserver(() => store.moved(watched));
    watcher.observe(watched);
    return () => watcher.disconnect();
  }, [store, active, withTabs, proving]);

  useEffect(() => {
    if (!active) return;
    if (requests.newTab !== handled.current.newTab) {
      handled.current.newTab = requests.newTab;
      // The field takes the keys at once: what is typed before the tab exists is the address.
      field.current?.focus();
      void store.newTab(here());
    }
    if (requests.toAddress !== handled.current.toAddress) {
      handled.current.toAddress = requests.toAddress;
      field.current?.focus();
      field.current?.select();
    }
    const opening = requests.opening;
    if (opening && opening.at !== handled.current.opening) {
      handled.current.opening = opening.at;
      store.type(opening.url);
      // Over the page history the page opens in place; beside open pages, in a tab of its own.
      if (showsPage(state.tabs, state.openedHere)) void store.newTab(here(), opening.url);
      else void store.open(opening.url, here());
    }
  }, [store, active, requests, state.tabs, state.openedHere]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void store.submit(here());
  };
  const way = reloadOrStop(state.followed.loading);
  return (
    <div className="flex h-full flex-col">
      <form onSubmit={submit} className="flex items-center gap-1 border-b pb-2">
        <button type="button" className={TOOL} disabled={!withTabs} title={t("web.back")} aria-label={t("web.back")}
          onClick={() => store.go("back")}>←</button>
        <button type="button" className={TOOL} disabled={!withTabs} title={t("web.forward")} aria-label={t("web.forward")}
          onClick={() => store.go("forward")}>→</button>
        <button type="button" className={TOOL} disabled={!withTabs} title={t(`web.${way}`)} aria-label={t(`web.${way}`)}
          onClick={() => store.go(way)}>{way === "stop" ? "✕" : "↻"}</button>
        <input ref={field} className="min-w-0 flex-1 rounded-lg border bg-transparent px-3 py-1 text-sm"
          placeholder={t("web.address")} aria-label={t("web.address")} spellCheck={false}
          value={state.followed.field} onFocus={(event) => event.target.select()}
          onChange={(event) => store.type(event.target.value)} onBlur={() => store.stopEditing()} />
        <button type="button" className={TOOL} disabled={!withTabs || state.keeping} aria-pressed={state.marks.kept}
          onClick={() => void store.keep()}>{state.marks.kept ? "★" : "☆"} {t(state.marks.kept ? "web.kept" : "web.keep")}</button>
        {state.followed.url.startsWith("https://") && (
          <button type="button" className={TOOL} title={t("web.fillLogin")} aria-label={t("web.fillLogin")}
            onClick={() => void store.logins.fill()}>🔑</button>
        )}
        {state.marks.kept && (
          <>
            <button type="button" className={`${TOOL} ${state.marks.liked ? "text-red-500" : ""}`} aria-pressed={state.marks.liked}
              title={t(state.marks.liked ? "web.unlike" : "web.like")} aria-label={t(state.marks.liked ? "web.unlike" : "web.like")}
              onClick={() => void store.like()}>{state.marks.liked ? "♥" : "♡"}</button>
            <button type="button" className={`${TOOL} ${state.marks.note ? "text-[var(--accent,#0a84ff)]" : ""}`}
              title={t("web.note")} aria-label={t("web.note")} aria-expanded={state.editor !== null}
              onClick={() => store.toggleNote()}>💬</button>
          </>
        )}
      </form>
      <NoteRows store={store} state={state} />
      <LoginRows logins={store.logins} state={state.logins} />
      {state.info && <p className="py-1 text-xs text-[var(--fg-secondary)]">{t(state.info.key, state.info.values)}</p>}
      {state.error && <p role="alert" className="py-1 text-xs text-red-600">{state.error}</p>}
      <div ref={area} className="min-h-0 flex-1 overflow-auto" title={state.followed.title} data-web-area>
        {!showsPage(state.tabs, state.openedHere) && (
          <PageHistory active={active} handlers={{
            open: (url) => {
              store.type(url);
              void store.open(url, here());
            },
            play: (urls) => void store.play(urls, here()),
            reopen: () => void store.reopen(here()),
          }} />
        )}
      </div>
      <StepUpPrompt prompt={state.logins.stepUp} controls={store.logins.stepUp} />
    </div>
  );
}

// The note editor of a kept page, or its saved note, which opens the editor.
function NoteRows({ store, state }: { store: WebStore; state: WebState }) {
  const { t } = useTranslation();
  if (!state.marks.kept) return null;
  if (state.editor === null) {
    if (!state.marks.note) return null;
    return (
      <button type="button" className="truncate py-1 text-left text-sm" data-saved-note onClick={() => store.toggleNote()}>
        💬 {state.marks.note}
      </button>
    );
  }
  return (
    <div className="flex items-end gap-2 py-1">
      <textarea rows={2} autoFocus className="min-w-0 flex-1 rounded-lg border bg-transparent px-2 py-1 text-sm"
        placeholder={t("web.notePlaceholder")} aria-label={t("web.note")} value={state.editor}
        onChange={(event) => store.typeNote(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && (event.metaKey || event.ctrlKey)) {
            event.preventDefault();
            void store.saveNote();
          } else if (event.key === "Escape") store.closeNote();
        }} />
      <button type="button" className={TOOL} onClick={() => void store.saveNote()}>{t("web.saveNote")}</button>
    </div>
  );
}

// The caught login's keep row, then the fill's choice of logins.
function LoginRows({ logins, state }: { logins: WebLogins; state: LoginsState }) {
  const { t } = useTranslation();
  return (
    <>
      {state.caught && (
        <div role="group" aria-label={t("web.keepLoginAsk", { username: state.caught.username || "—", site: state.caught.site })}
          className="flex items-center gap-2 py-1 text-sm">
          <span aria-hidden>🔑</span>
          <span className="flex-1">{t("web.keepLoginAsk", { username: state.caught.username || "—", site: state.caught.site })}</span>
          <button type="button" className={TOOL} onClick={() => void logins.keep()}>{t("web.keepLogin")}</button>
          <button type="button" className={TOOL} onClick={() => logins.notNow()}>{t("web.notNow")}</button>
        </div>
      )}
      {state.choices && (
        <div role="group" aria-label={t("web.chooseLogin")} className="flex flex-wrap items-center gap-2 py-1 text-sm">
          <span>{t("web.chooseLogin")}</span>
          {state.choices.map((choice) => (
            <button key={choice.id} type="button" className={TOOL} onClick={() => void logins.fill(choice.id)}>
              {choiceLabel(choice, t)}
            </button>
          ))}
        </div>
      )}
    </>
  );
}

// The page of the webview laid over the web pages' left edge. Folded it is an
// invisible strip that asks to unfold on a held hover or a click; unfolded it
// is the sidebar in a drawer, a panel about the page being read, and a dimmed
// rest that folds it. It never changes views itself: every request goes to
// the frame as a "velk-layer" event.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { emit, invoke, quietly } from "../bridge";
import { Sidebar } from "../frame/Sidebar";
import type { ViewId } from "../frame/rules";
import { useWebTabs } from "../webTabs";
import { EMPTY_PANEL, loadPanel, type PanelState, type Passage } from "./panel";

const HOVER_MS = 120;
const FOLDED_BELOW = 40;

type Request = { go: string } | { box: true } | { newTab: true } | { fold: boolean };
const ask = (request: Request) => quietly(emit("velk-layer", request));

export function LayerView() {
  const [folded, setFolded] = useState(() => window.innerWidth < FOLDED_BELOW);
  useEffect(() => {
    const measure = () => setFolded(window.innerWidth < FOLDED_BELOW);
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && ask({ fold: true });
    const toBox = () => ask({ box: true });
    const toNewTab = () => ask({ newTab: true });
    window.addEventListener("resize", measure);
    window.addEventListener("keydown", onKey);
    window.addEventListener("open:search", toBox);
    window.addEventListener("open:new-tab", toNewTab);
    return () => {
      window.removeEventListener("resize", measure);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("open:search", toBox);
      window.removeEventListener("open:new-tab", toNewTab);
    };
  }, []);
  return folded ? <FoldedStrip /> : <Unfolded />;
}

function FoldedStrip() {
  const { t } = useTranslation();
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancel = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => cancel, []);
  return (
    <button type="button" aria-label={t("layer.unfold")} className="fixed inset-0 cursor-default opacity-0"
      onPointerEnter={() => {
        cancel();
        timer.current = setTimeout(() => ask({ fold: false }), HOVER_MS);
      }}
      onPointerLeave={cancel}
      onClick={() => {
        cancel();
        ask({ fold: false });
      }} />
  );
}

function Unfolded() {
  const { t } = useTranslation();
  const webTabs = useWebTabs();
  return (
    <div role="region" aria-label={t("layer.name")} className="fixed inset-0 flex">
      <div className="velk-slide-in flex bg-[var(--bg-primary,#fff)] shadow-xl">
        <div className="relative flex flex-col">
          <button type="button" aria-label={t("sidebar.fold")} title={t("sidebar.fold")}
            className="absolute right-2 top-3 z-10 rounded px-1 hover:bg-[var(--known-wash)]" onClick={() => ask({ fold: true })}>‹</button>
          <Sidebar away={false} lit="web" view="web" webTabs={webTabs} alias={undefined}
            onShow={(view: ViewId) => ask({ go: view })}
            onSwitch={(id) => {
              ask({ go: "web" });
              quietly(invoke("web_switch", { id }));
            }}
            onClose={(id) => quietly(invoke("web_close_tab", { id }))} />
        </div>
        <PagePanel />
      </div>
      <button type="button" aria-label={t("layer.fold")} className="velk-fade-in flex-1 bg-black/[0.28]"
        onClick={() => ask({ fold: true })} />
    </div>
  );
}

// Drawn afresh on each unfolding, so it asks again for the page and its marks.
function PagePanel() {
  const { t } = useTranslation();
  const [panel, setPanel] = useState<PanelState>(EMPTY_PANEL);
  useEffect(() => {
    let open = true;
    void loadPanel(invoke, (change) => setPanel((now) => ({ ...now, ...change })), () => open);
    return () => {
      open = false;
    };
  }, []);
  const page = panel.page;
  if (!page) return null;

  const keep = () => invoke("web_keep").then(() => setPanel((now) => ({ ...now, kept: true })), () => undefined);
  const forget = (site: boolean) =>
    invoke("web_forget_read", { url: page.url, site }).then(
      () => setPanel((now) => ({ ...now, read: false, forgotten: true })),
      () => undefined,
    );
  const show = (passage: Passage) => {
    quietly(invoke("web_show_passage", { quote: passage.quote }));
    ask({ fold: true });
  };
  const small = "rounded-md border px-2 py-0.5 text-xs hover:bg-[var(--bg-secondary)]";
  return (
    <section data-page-panel className="flex w-[20rem] flex-col gap-3 overflow-y-auto border-l p-4">
      <header className="flex flex-col gap-1">
        <span className="text-xs text-[var(--fg-secondary)]">{t("layer.page.title")}</span>
        <h2 className="line-clamp-2 font-semibold">{page.title || page.url}</h2>
        {panel.kept ? (
          <span className="text-sm">✓ {t("layer.page.kept")}</span>
        ) : (
          <button type="button" className={`${small} self-start`} onClick={() => void keep()}>🔖 {t("layer.page.keep")}</button>
        )}
      </header>
      {(panel.read || panel.forgotten) && (
        panel.forgotten ? <p className="text-sm">{t("layer.page.forgotten")}</p> : (
          <div className="flex flex-wrap items-center gap-2 text-sm">
            <span>{t("layer.page.remembered")}</span>
            <button type="button" className={small} onClick={() => void forget(false)}>{t("layer.page.forget")}</button>
            <button type="button" className={small} onClick={() => void forget(true)}>{t("layer.page.forgetSite")}</button>
          </div>
        )
      )}
      {panel.note && (
        <div>
          <h3 className="text-xs font-semibold">{t("layer.page.note")}</h3>
          <p className="whitespace-pre-wrap text-sm">{panel.note}</p>
        </div>
      )}
      <div className="flex flex-col gap-2">
        <h3 className="text-xs font-semibold">🖍 {t("layer.page.passages")}</h3>
        {panel.passages.length === 0 ? <p className="text-sm text-[var(--fg-secondary)]">{t("layer.page.hint")}</p>
          : panel.passages.map((passage, index) => (
            <button key={passage.id || index} type="button" data-passage={passage.id}
              className="border-l-4 border-[rgb(255,214,10)] pl-2 text-left text-sm hover:bg-[var(--bg-secondary)]"
              onClick={() => show(passage)}>
              <span className="line-clamp-3">{passage.quote.exact}</span>
              {passage.note && <span className="block text-xs text-[var(--fg-secondary)]">{passage.note}</span>}
            </button>
          ))}
      </div>
    </section>
  );
}

// The box: one field to search this device, ask, keep a thought, open an address
// or go to a view. It searches 150 ms after the last change, acts on the first
// choice, and records every choice made so the core learns the lanes people take.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { looksLikeAddress, searchLanguageTag } from "../address";
import { invoke, quietly } from "../bridge";
import { boxShortcut, keyName } from "../platform";
import { failureText } from "../wording";
import { SIDEBAR_ENTRIES, viewLabel } from "../frame/rules";
import { buildChoices, choseRecord, enterDoes, fileName, type Page, type WebResult } from "./choices";
import { CommandPanel } from "./CommandPanel";
import { ChoiceRow } from "./ChoiceRow";
import { relatedQuestion } from "./held";
import { Icon } from "./Icon";
import { KindChips } from "./KindChips";
import { boxChords, boxKey, wrap, type BoxKey } from "./keys";
import { activePage } from "./page";
import { boxWidth, type Lane, type Named, type Row } from "./rules";
import { SUPERSEDED, searchBox } from "./search";

const DEBOUNCE_MS = 150;
const VIEWS: { id: string; label: string }[] = [
  ...SIDEBAR_ENTRIES.map((entry) => ({ id: entry.view, label: entry.label })),
  { id: "settings", label: "box.settings" },
  { id: "dashboard", label: "box.library" },
];

export interface Dropped {
  paths: string[];
  at: number;
}

interface Kept {
  waiting: boolean;
  page: boolean;
}

export function Box({ open, close, navigate, inWeb, seed, dropped }: {
  open: boolean;
  close: () => void;
  navigate: (view: string) => void;
  inWeb: boolean;
  seed: string;
  dropped?: Dropped;
}) {
  const { t, i18n } = useTranslation();
  const [text, setText] = useState("");
  const [rows, setRows] = useState<Row[]>([]);
  const [searched, setSearched] = useState("");
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState("");
  const [active, setActive] = useState(0);
  const [page, setPage] = useState<Page | undefined>();
  const [meaning, setMeaning] = useState<{ typed: string; lane: string } | undefined>();
  const [kept, setKept] = useState<Kept | undefined>();
  const [held, setHeld] = useState<string[]>([]);
  const [pendingEnter, setPendingEnter] = useState(false);
  const [web, setWeb] = useState<WebResult | undefined>();
  const [webSearching, setWebSearching] = useState(false);
  const [windowWidth, setWindowWidth] = useState(window.innerWidth);
  const busy = useRef(false);
  const generation = useRef(0);
  const field = useRef<HTMLTextAreaElement>(null);
  const list = useRef<HTMLUListElement>(null);
  // Where the pointer last really moved: rows sliding under a resting pointer
  // as the list changes must not take the highlight.
  const pointer = useRef<{ x: number; y: number } | undefined>(undefined);
  const commandRun = useRef<(() => void) | undefined>(undefined);

  const query = text.trim();
  const current = !query || query === searched;
  // The web lane's search address follows the interface language first.
  const languageTag = i18n.language || searchLanguageTag();

  const views = useMemo<Named<string>[]>(
    () => VIEWS.map(({ id, label }) => ({
      id,
      names: [...new Set(["en", "zh", "ja"].map((lng) => i18n.getFixedT(lng === "ja" ? "en" : lng)(label)).filter((name) => name !== label))],
    })),
    [i18n],
  );
  const choices = useMemo(
    () => buildChoices({
      query, rows, current, held, page, views, web, webSearching, languageTag,
      viewTitle: (id) => t(viewLabel(id as never)),
    }, t),
    [query, rows, current, held, page, views, web, webSearching, languageTag, t],
  );
  const highlighted = choices[active];

  useEffect(() => {
    const resize = () => setWindowWidth(window.innerWidth);
    window.addEventListener("resize", resize);
    return () => window.removeEventListener("resize", resize);
  }, []);

  // Opening and closing.
  useEffect(() => {
    if (!open) {
      generation.current += 1;
      setHeld([]); setText(""); setRows([]); setSearched(""); setActive(0);
      setSearching(false); setError(""); setKept(undefined); setPendingEnter(false);
      return;
    }
    if (seed) setText(seed);
    setPage(undefined);
    if (inWeb) activePage().then(setPage);
    const focus = setTimeout(() => field.current?.focus(), 10);
    return () => clearTimeout(focus);
  }, [open]);

  useEffect(() => {
    if (dropped) setHeld(dropped.paths);
  }, [dropped]);

  // Searching as the person types.
  useEffect(() => {
    if (!open) return;
    const wait = setTimeout(() => {
      const mine = ++generation.current;
      if (!query) {
        setRows([]); setSearched(""); setSearching(false); setError("");
        return;
      }
      setSearching(true);
      setError("");
      const wording = {
        wechat: t("common.wechat"),
        copies: (count: number) => t("home.ask.copies", { count }),
        read: t("box.read"),
        watched: t("box.watched"),
      };
      searchBox(query, wording, i18n.language).then(
        (found) => mine === generation.current && setRows(found),
        (failure) => {
          if (mine !== generation.current) return;
          const reason = failureText(failure);
          if (reason === SUPERSEDED) return;
          console.error("box search failed:", reason);
          setRows([]);
          setError(`${t("box.unavailable")} (${reason})`);
        },
      ).finally(() => {
        if (mine !== generation.current) return;
        setSearched(query);
        setSearching(false);
      });
    }, DEBOUNCE_MS);
    return () => clearTimeout(wait);
  }, [text, open]);

  useEffect(() => setActive(0), [query, current]);
  useEffect(() => setPendingEnter(false), [query]);

  useEffect(() => {
    if (!query || !current) return;
    invoke("box_meaning", { typed: query }).then((answer) => {
      const lane = Array.isArray(answer) && Array.isArray(answer[0]) ? answer[0][0] : undefined;
      if (typeof lane === "string") setMeaning({ typed: query, lane });
    }, () => undefined);
  }, [query, current]);

  useEffect(() => {
    if (current && pendingEnter && choices[0]) {
      setPendingEnter(false);
      act(choices[0], "enter");
    }
  }, [current, pendingEnter, choices]);

  useEffect(() => {
    list.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView({ block: "nearest", behavior: "smooth" });
  }, [active]);

  const keepOnce = async (run: () => Promise<void>) => {
    if (busy.current) return;
    busy.current = true;
    try {
      await run();
    } catch {
      setError(t("box.notKept"));
    } finally {
      busy.current = false;
    }
  };

  const fileFailure = (failure: unknown, otherKey: string) =>
    setError(t(/does not exist/i.test(failureText(failure)) ? "box.moved" : otherKey));

  const ask = (detail: Record<string, unknown>) => {
    window.dispatchEvent(new CustomEvent("velk-ask", { detail }));
    close();
  };
  const openPage = (url?: string) => {
    if (!url) return;
    window.dispatchEvent(new CustomEvent("velk-open-page", { detail: { url } }));
    close();
  };

  const lookUpWeb = async (choice: Row) => {
    setWebSearching(true);
    const found = await invoke("world_search", { q: query }).catch(() => undefined) as Partial<WebResult> | undefined;
    setWebSearching(false);
    const links = Array.isArray(found?.links) ? found.links : [];
    const quotes = Array.isArray(found?.quotes) ? found.quotes : [];
    if (links.length + quotes.length > 0) setWeb({ q: query, links, quotes });
    else openPage(choice.url);
  };

  function act(choice: Row, how: string) {
    quietly(invoke("box_chose", { choice: choseRecord(query, choices, choice, how, Boolean(page), meaning) }));
    switch (choice.kind) {
      case "app":
        navigate(choice.view ?? "");
        return close();
      case "command":
        return commandRun.current?.();
      case "hint":
        setText(t(`box.example.${choice.lane}`));
        return field.current?.focus();
      case "search":
        return ask({ question: query, page: Boolean(page), answer: false });
      case "ask":
        return ask({ question: query });
      case "askPage":
        return ask({ question: query, page: true });
      case "file":
        return void invoke("open_file_path", { path: choice.path }).catch((failure) => fileFailure(failure, "box.cantOpen"));
      case "read":
      case "world":
        return openPage(choice.url);
      case "web":
        if (!looksLikeAddress(query) && web?.q !== query && !webSearching) return void lookUpWeb(choice);
        return openPage(choice.url);
      case "keep":
        return void keepOnce(async () => {
          const answer = await invoke("thought_keep", { text: query });
          setKept({ waiting: (answer as { sent?: unknown } | null)?.sent !== true, page: false });
          setText("");
        });
      case "keepPage":
        if (!page) return;
        return void keepOnce(async () => {
          await invoke("web_keep");
          if (query) await invoke("web_note", { url: page.url, body: query });
          setKept({ waiting: false, page: true });
          setText("");
          setTimeout(close, 600);
        });
      case "heldAsk":
        return ask({ question: query || t("box.held.askDefault"), files: held });
      case "heldRelated":
        return void relatedQuestion(query, held, i18n.language).then((question) => ask({ question, files: held, answer: false }));
      case "heldKeep":
        return void keepOnce(async () => {
          const names = held.map(fileName).join(", ");
          const answer = await invoke("thought_keep", { text: query || names, cameFrom: held.join("\n") });
          setKept({ waiting: (answer as { sent?: unknown } | null)?.sent !== true, page: false });
          setText("");
          setHeld([]);
        });
      case "heldOpen":
        for (const path of held) quietly(invoke("open_file_path", { path }));
        return close();
    }
  }

  const forget = (row: Row) => {
    if (row.kind !== "read") return;
    setRows((shown) => shown.filter((candidate) => candidate.id !== row.id));
    invoke("web_forget_read", { url: row.read, site: false }).catch(() => setError(t("box.notForgotten")));
  };

  const firstOfLane = (lane: Lane) => choices.find((choice) => choice.lane === lane);

  const perform = (key: BoxKey, event: KeyboardEvent) => {
    if (key.type === "newline") return;
    event.preventDefault();
    switch (key.type) {
      case "close":
        return close();
      case "move":
        return setActive((index) => wrap(index, key.by, choices.length));
      case "forget":
        return highlighted && forget(highlighted);
      case "lane": {
        const choice = firstOfLane(key.lane);
        return choice && act(choice, key.lane);
      }
      case "enter":
        if (!current && held.length === 0) return setPendingEnter(true);
        return highlighted && act(highlighted, "enter");
    }
  };

  const onKeyDown = (event: KeyboardEvent) => {
    const target = event.target as HTMLElement;
    if (target.closest("[data-kind-chips]") && event.key !== "Escape") return;
    // Row controls answer Enter and Space themselves.
    if (target.tagName === "BUTTON" && (event.key === "Enter" || event.key === " ")) return;
    const area = target === field.current ? field.current : undefined;
    const caret = area ? { before: area.value.slice(0, area.selectionStart), after: area.value.slice(area.selectionEnd) } : undefined;
    const { key, metaKey, ctrlKey, altKey, shiftKey } = event;
    const composing = event.nativeEvent.isComposing || event.keyCode === 229;
    const decided = boxKey({ key, metaKey, ctrlKey, altKey, shiftKey, composing }, caret);
    if (decided) perform(decided, event);
  };

  if (!open) return null;

  const lines = Math.min(6, Math.max(1, text.split("\n").length));
  const does = choices[0] && (text || held.length > 0) ? enterDoes(choices[0], t) : "";
  const keptLine = kept && (kept.page ? t("box.keptPage") : t(kept.waiting ? "box.keptWaiting" : "box.kept"));
  const width = boxWidth(text, 0, windowWidth);

  return (
    <div className="search-modal-backdrop" data-box onClick={close}>
      <div role="dialog" aria-label={t("box.placeholder")} className="search-modal-shell" style={{ width }}
        onClick={(event) => event.stopPropagation()} onKeyDown={onKeyDown}
        onMouseMove={(event) => (pointer.current = { x: event.clientX, y: event.clientY })}>
        {held.length > 0 && (
          <div aria-label={t("box.held.name")} className="flex flex-wrap gap-2 px-3 pt-2 text-xs">
            {held.map((path) => (
              <span key={path} title={path} className="rounded bg-[var(--bg-secondary)] px-2 py-1">
                {fileName(path)}{" "}
                <button aria-label={t("box.held.remove")} onClick={() => setHeld((files) => files.filter((file) => file !== path))}>×</button>
              </span>
            ))}
          </div>
        )}
        <div className="search-modal-inputRow">
          <Icon name="magnifier" />
          <textarea ref={field} className="search-modal-input resize-none" rows={lines} value={text}
            placeholder={t("box.placeholder")} aria-label={t("box.placeholder")}
            onChange={(event) => {
              setText(event.target.value);
              setKept(undefined);
            }} />
          {searching && <span data-searching aria-hidden className="animate-spin">◌</span>}
          {does && <span data-does className={choices[0].lane === "web" ? "text-sky-600" : "text-[var(--fg-secondary)]"}>{keyName("enter")} {does}</span>}
        </div>
        {highlighted?.kind === "command" && highlighted.command && (
          <CommandPanel command={highlighted.command} close={close} register={(run) => (commandRun.current = run)} />
        )}
        <p data-box-keys className="truncate px-3 text-[11px] text-[var(--fg-secondary)]">
          {t("box.keys", { open: boxShortcut(), ...boxChords() })}
          {keptLine && <span data-kept> · {keptLine}</span>}
        </p>
        {error && <p role="alert" className="px-3 text-xs text-red-600">{error}</p>}
        <ul ref={list} role="listbox" className="max-h-[60vh] overflow-auto">
          {choices.map((choice, index) => (
            <li key={choice.id} data-index={index}>
              {choice.section && choice.section !== choices[index - 1]?.section && (
                <p className="px-3 pt-2 text-[10px] uppercase tracking-wide text-[var(--fg-secondary)]">{choice.section}</p>
              )}
              <ChoiceRow choice={choice} selected={index === active} onPoint={(x, y) => (pointer.current?.x !== x || pointer.current?.y !== y) && setActive(index)}
                onAct={() => act(choice, "click")} onForget={() => forget(choice)}
                onFailure={(failure) => fileFailure(failure, "box.cantReveal")} />
            </li>
          ))}
        </ul>
        {highlighted?.kind === "file" && highlighted.path && <KindChips path={highlighted.path} />}
      </div>
    </div>
  );
}

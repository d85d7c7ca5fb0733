// The signed-in application: one shown view out of a fixed set (all kept
// mounted), the tab strip, the sidebar, and the routing of window requests,
// application events, shortcuts and file drops.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, quietly, subscribe } from "../bridge";
import { newSearchId, searches, type Kept } from "../searches";
import { WebView, type WebRequests } from "../web/WebView";
import { useWebTabs } from "../webTabs";
import { Box, type Dropped } from "../box/Box";
import { MailView, type MailOpening } from "../email/MailView";
import { QuestionView } from "../question/QuestionView";
import { AboutDialog } from "../settings/AboutDialog";
import {
  HOME_KEY, VIEW_IDS, isEditable, keyAction, neighbourOnClose, orderTabs, parseSavedOrder,
  tabView, viewLabel, webKey, withQuestion, type SlashCount, type ViewId,
} from "./rules";
import { PathPrompt } from "./PathPrompt";
import { Sidebar } from "./Sidebar";
import { TabStrip } from "./TabStrip";
import { ViewSlot } from "./ViewSlot";

interface Question {
  id: string;
  question: string;
  onPage: boolean;
  answer: boolean;
  files: string[];
  kept?: Kept;
}

const ORDER_KEY = "velk-tab-order";
const FOLDED_KEY = "velk-sidebar-folded";

function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStored(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Defaults apply next time.
  }
}

function detail<T>(event: Event): Partial<T> {
  return ((event as CustomEvent).detail ?? {}) as Partial<T>;
}

export function Frame() {
  const { t, i18n } = useTranslation();
  const [mailOpening, setMailOpening] = useState<MailOpening | null>(null);
  const [view, setView] = useState<ViewId>("home");
  const [lastLocal, setLastLocal] = useState<ViewId>("home");
  const [sidebarFolded, setSidebarFolded] = useState(() => readStored(FOLDED_KEY) === "1");
  const [savedOrder, setSavedOrder] = useState(() => parseSavedOrder(readStored(ORDER_KEY)));
  const [questions, setQuestions] = useState<Question[]>([]);
  const [currentQuestion, setCurrentQuestion] = useState("");
  const [boxOpen, setBoxOpen] = useState(false);
  const [boxSeed, setBoxSeed] = useState("");
  const [dropped, setDropped] = useState<Dropped | undefined>();
  const [inviting, setInviting] = useState(false);
  const [layerOpen, setLayerOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [seen, setSeen] = useState<Set<ViewId>>(() => new Set(["home"]));
  const [alias, setAlias] = useState<string | undefined>();
  const [copy, setCopy] = useState({ url: "", title: "" });
  const [webRequests, setWebRequests] = useState<WebRequests>({ newTab: 0, toAddress: 0, opening: null });
  const webTabs = useWebTabs();
  const main = useRef<HTMLDivElement>(null);
  const slash = useRef<SlashCount>({ count: 0, at: 0 });

  const tabs = useMemo(() => orderTabs(webTabs.tabs, savedOrder), [webTabs.tabs, savedOrder]);
  const activeKey = view === "web" && webTabs.active ? webKey(webTabs.active) : HOME_KEY;

  useEffect(() => {
    const keys = tabs.map((tab) => tab.key);
    if (keys.join(" ") === savedOrder.join(" ")) return;
    setSavedOrder(keys);
    writeStored(ORDER_KEY, JSON.stringify(keys));
  }, [tabs, savedOrder]);

  const show = (next: ViewId) => {
    setView(next);
    if (next !== "web") {
      setLastLocal(next);
      setLayerOpen(false);
    }
    setSeen((views) => (views.has(next) ? views : new Set(views).add(next)));
  };

  const openBox = () => {
    setLayerOpen(false);
    setBoxOpen(true);
  };
  const closeBox = () => {
    setBoxOpen(false);
    setBoxSeed("");
  };

  const openQuestion = (question: Question) => {
    setQuestions((open) => withQuestion(open, question));
    setCurrentQuestion(question.id);
    closeBox();
    setLayerOpen(false);
    show("question");
  };

  // Handlers registered once read the latest state through this reference.
  const latest = useRef({ view, questions, tabs, activeKey });
  latest.current = { view, questions, tabs, activeKey };

  const actions = {
    newTab: () => {
      closeBox();
      setLayerOpen(false);
      show("web");
      setWebRequests((requests) => ({ ...requests, newTab: requests.newTab + 1 }));
    },
    location: () =>
      latest.current.view === "web"
        ? setWebRequests((requests) => ({ ...requests, toAddress: requests.toAddress + 1 }))
        : openBox(),
    sidebar: () => {
      if (latest.current.view === "web") setLayerOpen((open) => !open);
      else
        setSidebarFolded((folded) => {
          writeStored(FOLDED_KEY, folded ? "0" : "1");
          return !folded;
        });
    },
    box: openBox,
    unfoldSidebar: () => {
      if (latest.current.view === "web") pickTab(HOME_KEY);
      setSidebarFolded(false);
      writeStored(FOLDED_KEY, "0");
    },
  };
  const actionsRef = useRef(actions);
  actionsRef.current = actions;

  const pickTab = (key: string) => {
    const tab = latest.current.tabs.find((candidate) => candidate.key === key);
    if (!tab) return;
    closeBox();
    setLayerOpen(false);
    if (tab.tab) {
      show("web");
      quietly(invoke("web_switch", { id: tab.tab.id }));
    } else show(lastLocal);
  };

  const closeTab = (id: string) => {
    const next = neighbourOnClose(latest.current.tabs, webKey(id), latest.current.activeKey);
    if (next) pickTab(next);
    quietly(invoke("web_close_tab", { id }));
  };

  const openSavedSearch = (id: string) => {
    const open = latest.current.questions.find((question) => question.id === id);
    if (open) return openQuestion(open);
    searches.get(id).then(
      (kept) =>
        kept &&
        openQuestion({ id: kept.id, question: kept.question, onPage: Boolean(kept.story.onPage), answer: false, files: [], kept }),
      () => undefined,
    );
  };

  useEffect(() => {
    quietly(invoke("profile_send", { lang: i18n.language }));
    invoke("get_local_identity").then(
      (identity) => setAlias(String((identity as { alias?: unknown } | null)?.alias ?? "").trim() || t("platform.deviceName")),
      () => undefined,
    );
  }, []);

  useEffect(() => {
    document.title = t("app.title");
  }, [t, i18n.language]);

  useEffect(() => {
    const requests: Record<string, (event: Event) => void> = {
      "open:new-tab": () => actionsRef.current.newTab(),
      "open:location": () => actionsRef.current.location(),
      "open:search": (event) => {
        const seed = detail<{ seed: string }>(event).seed;
        if (typeof seed === "string") setBoxSeed(seed);
        openBox();
      },
      "toggle:sidebar": () => actionsRef.current.sidebar(),
      "navigate:settings": () => show("settings"),
      "show:about": () => setAboutOpen(true),
      "velk-open-page": (event) => {
        const url = detail<{ url: string }>(event).url;
        if (typeof url === "string" && url) setWebRequests((requests) => ({ ...requests, opening: { url, at: Date.now() } }));
        show("web");
        closeBox();
      },
      "velk-ask": (event) => {
        const ask = detail<{ question: string; page: unknown; answer: unknown; files: string[] }>(event);
        if (typeof ask.question !== "string" || !ask.question.trim()) return;
        openQuestion({
          id: newSearchId(),
          question: ask.question,
          onPage: Boolean(ask.page),
          answer: ask.answer !== false,
          files: Array.isArray(ask.files) ? ask.files : [],
        });
      },
      "velk-open-copy": (event) => {
        const url = detail<{ url: string }>(event).url;
        if (typeof url !== "string" || !url) return;
        // The same address again is not asked again, so its told title stays.
        setCopy((shown) => (shown.url === url ? shown : { url, title: "" }));
        closeBox();
        setLayerOpen(false);
        show("page-copy");
      },
      "velk-open-search": (event) => {
        const id = detail<{ id: string }>(event).id;
        if (typeof id === "string") openSavedSearch(id);
      },
      "velk-searches-forgotten": (event) => {
        const { ids, all } = detail<{ ids: string[]; all: boolean }>(event);
        setQuestions((open) => (all === true ? [] : open.filter((question) => !(ids ?? []).includes(question.id))));
      },
    };
    for (const [name, handler] of Object.entries(requests)) window.addEventListener(name, handler);

    const onKey = (event: KeyboardEvent) => {
      const { key, metaKey, ctrlKey, altKey, shiftKey } = event;
      const pressed = { key, metaKey, ctrlKey, altKey, shiftKey, editable: isEditable(event.target) };
      const decided = keyAction(pressed, slash.current, performance.now());
      slash.current = decided.slash;
      if (!decided.action) return;
      event.preventDefault();
      actionsRef.current[decided.action]();
    };
    window.addEventListener("keydown", onKey, true);

    const drag = (next: boolean) => () => latest.current.view !== "velk-devices" && setInviting(next);
    const releases = [
      subscribe("vault_unlock_requested", () => show("passwords")),
      subscribe("web-ask-passage", (payload) => {
        setBoxSeed(`“${String((payload as { exact?: unknown })?.exact ?? "")}” `);
        openBox();
      }),
      subscribe("mail_message_opened", (payload) => {
        const { address, path } = (payload ?? {}) as { address?: unknown; path?: unknown };
        // The time tells a repeated request for the same message from the last one.
        if (typeof address === "string" && typeof path === "string") setMailOpening({ address, path, at: Date.now() });
        show("email");
        closeBox();
      }),
      subscribe("velk-summon", () => openBox()),
      subscribe("velk-layer", (payload) => {
        const request = (payload ?? {}) as { go?: string; box?: unknown; newTab?: unknown; fold?: unknown };
        if (typeof request.go === "string" && (VIEW_IDS as readonly string[]).includes(request.go)) {
          show(request.go as ViewId);
          setLayerOpen(false);
        } else if (request.box) openBox();
        else if (request.newTab) {
          setLayerOpen(false);
          window.dispatchEvent(new CustomEvent("open:new-tab"));
        } else if (typeof request.fold === "boolean") setLayerOpen(!request.fold);
      }),
      subscribe("drag-enter", drag(true)),
      subscribe("drag-over", drag(true)),
      subscribe("drag-leave", drag(false)),
      subscribe("drag-drop", (payload) => {
        if (latest.current.view === "velk-devices") return;
        setInviting(false);
        const paths = (payload as { paths?: unknown })?.paths;
        if (Array.isArray(paths) && paths.length > 0) {
          setDropped({ paths: paths.map(String), at: Date.now() });
          openBox();
        }
      }),
    ];
    return () => {
      for (const [name, handler] of Object.entries(requests)) window.removeEventListener(name, handler);
      window.removeEventListener("keydown", onKey, true);
      for (const release of releases) release();
    };
  }, []);

  // The layer webview lies over the main area only while a web tab is shown.
  useEffect(() => {
    if (view !== "web" || boxOpen || !main.current) {
      quietly(invoke("layer_hide"));
      return;
    }
    const area = main.current;
    const place = () => {
      const rect = area.getBoundingClientRect();
      quietly(invoke("layer_show", { x: rect.left, y: rect.top, width: rect.width, height: rect.height, folded: !layerOpen }));
    };
    place();
    const watcher = new ResizeObserver(place);
    watcher.observe(area);
    return () => watcher.disconnect();
  }, [view, boxOpen, layerOpen]);

  const away = sidebarFolded || view === "web";
  const homeView = tabView(lastLocal);
  const homeName = homeView === "home" ? t("nav.home") : `${t("nav.home")} · ${t(viewLabel(homeView))}`;
  const lit = tabView(view);

  return (
    <div className="flex h-full flex-col" data-view={view}>
      <TabStrip tabs={tabs} activeKey={activeKey} homeName={homeName} away={away} inviting={inviting}
        onPick={pickTab} onClose={closeTab} onUnfold={actions.unfoldSidebar} onBox={openBox} onNewTab={actions.newTab}
        onPause={(id) => quietly(invoke("web_media", { id, play: false }))} />
      <div className="flex min-h-0 flex-1">
        <Sidebar away={away} lit={lit} view={view} webTabs={webTabs} alias={alias} onShow={show}
          onSwitch={(id) => {
            show("web");
            quietly(invoke("web_switch", { id }));
          }}
          onClose={(id) => quietly(invoke("web_close_tab", { id }))} />
        <div ref={main} className="relative min-w-0 flex-1 overflow-auto">
          {VIEW_IDS.map((id) => (
            <ViewSlot key={id} id={id} active={view === id} seen={seen.has(id)} copy={copy}
              onCopyTitle={(title) => setCopy((shown) => ({ ...shown, title }))} onParent={show}>
              {id === "email" && <MailView active={view === "email"} opening={mailOpening} />}
              {id === "web" && <WebView active={view === "web"} tabs={webTabs} requests={webRequests} />}
              {id === "question" && questions.map((question) => (
                <section key={question.id} data-question={question.id} hidden={currentQuestion !== question.id}>
                  <p className="pb-2 text-sm">
                    <button className="hover:underline" onClick={() => show("history")}>{t("nav.history")}</button> › {question.question}
                  </p>
                  <QuestionView opened={{ ...question, onKeep: (asked, story) => quietly(searches.keep(question.id, asked, story)) }} />
                </section>
              ))}
            </ViewSlot>
          ))}
        </div>
      </div>
      <Box open={boxOpen} close={closeBox} navigate={(next) => show(next as ViewId)} inWeb={view === "web"}
        seed={boxSeed} dropped={dropped} />
      <PathPrompt />
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
    </div>
  );
}

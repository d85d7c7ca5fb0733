import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { groupedNumber } from "../format";
import type { ViewId } from "../frame/rules";
import { useFileDashboard } from "../library/dashboard";
import { openFile } from "../openFile";
import { Viewer } from "../photos/Gallery";
import type { Photo } from "../photos/rules";
import { ThoughtsBoard } from "../thoughts/ThoughtsBoard";
import { Icon } from "../box/Icon";
import { DeviceNotes } from "./deviceNotes";
import { FindsCard, OnThisDay } from "./PhotoBlocks";
import {
  DOOR_IDS, doorsFrom, greetingPart, resumeCards, resumeStory, rowWording, sinceIsWeek, statusLine, videoTime,
  type Door, type ResumeItem, type Row,
} from "./rules";
import { HomeStore, REFRESH_MS, type Day } from "./store";

const DOOR_VIEWS: Record<Door["id"], ViewId> = {
  photos: "photos", places: "places", documents: "files", receipts: "files", ids: "files", vault: "passwords",
};

// Requests to the frame and the other views go through the page's window.
const request = (name: string, detail?: unknown) => window.dispatchEvent(new CustomEvent(name, { detail }));

function useHome(): HomeStore {
  const store = useMemo(() => new HomeStore(), []);
  useSyncExternalStore(store.watch, store.snapshot, store.snapshot);
  return store;
}

// The first view: greeting, what to pick up, notes from the other devices, what arrived, the days, the doors
// into the library and how much of this computer is read.
export function HomeView({ active, onShow }: { active: boolean; onShow: (view: ViewId) => void }) {
  const { t, i18n } = useTranslation();
  const store = useHome();
  const state = store.snapshot();
  const dashboard = useFileDashboard("all");
  const [viewing, setViewing] = useState<Photo>();
  const reading = (dashboard.data?.health.pending ?? 0) > 0;

  useEffect(() => {
    if (!active) return;
    store.activate();
    const timer = setInterval(() => {
      store.refresh();
      dashboard.refetch();
      if (readingRef.current) store.loadFinds();
    }, REFRESH_MS);
    return () => clearInterval(timer);
    // The dashboard is fetched again on each showing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, store]);
  useEffect(() => {
    if (active) dashboard.refetch();
  }, [active, dashboard.refetch]);

  const readingRef = useRef(false);
  readingRef.current = reading;

  const fresh = doorsFrom(dashboard.data, state.places);
  useEffect(() => {
    if (fresh) store.keepDoors(fresh);
  }, [JSON.stringify(fresh), store]); // eslint-disable-line react-hooks/exhaustive-deps
  const doors = fresh ?? state.keptDoors;

  const part = t(`home.greeting.${greetingPart(new Date(state.now).getHours())}`);
  const greeting = state.name ? t("home.greeting.named", { part, name: state.name }) : part;
  const status = statusLine(dashboard.data, Boolean(dashboard.error));
  const resume = resumeCards(state.resume, resumeStory(state.board));
  const number = (n: number) => groupedNumber(n);
  const language = i18n.language;
  const shortWhen = (ms: number) =>
    new Date(ms).toLocaleString(language, { weekday: "short", hour: "2-digit", minute: "2-digit" });

  const openDoor = (door: Door) => {
    if (door.id === "documents" || door.id === "receipts" || door.id === "ids") request("files:show", door.id);
    onShow(DOOR_VIEWS[door.id]);
  };

  return (
    <div className="flex max-w-3xl flex-col gap-6" data-home>
      <h1 className="text-[28px] font-semibold" data-home-greeting>{greeting}</h1>

      {reading && state.finds && <FindsCard finds={state.finds} onOpen={setViewing} onDoor={(id) => openDoor({ id })} />}

      {resume.length > 0 && (
        <section data-home-resume>
          <h2 className="mb-2 text-sm font-semibold">{t("resume.title")}</h2>
          <div className="grid grid-cols-3 gap-3">
            {resume.map((item) => <ResumeCard key={`${item.kind}:${item.open}`} item={item} />)}
          </div>
        </section>
      )}

      <NotesBlock active={active} onShow={onShow} />

      <ThoughtsBoard active={active} onShow={onShow} />

      {state.since && state.since.arrived.length > 0 && (
        <section data-home-since className="flex flex-wrap items-center gap-2 text-sm">
          <span>
            {sinceIsWeek(state.since.since_s, state.now)
              ? t("home.since.week")
              : t("home.since.from", { when: shortWhen(state.since.since_s * 1000) })}
          </span>
          {state.since.arrived.map((a) => (
            <button key={a.what} data-since-kind={a.what} aria-pressed={state.open === a.what}
              className="rounded border px-2 py-0.5 hover:bg-[var(--bg-hover)]" onClick={() => store.toggle(a.what)}>
              {t(`home.since.kinds.${a.what}`, { count: a.count })}
            </button>
          ))}
          {state.open && state.items.length > 0 && (
            <ul className="w-full" data-since-items>
              {state.items.map((item) => (
                <li key={item.path}>
                  <button className="flex w-full justify-between hover:underline" title={item.path}
                    onClick={() => void openFile(item.path)}>
                    <span>{item.name}</span><span>{shortWhen(item.at_s * 1000)}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
      )}

      <section data-home-days className="flex flex-col gap-4">
        {state.days.map((day) => <DayBlock key={day.k} day={day} now={state.now} />)}
        <button className="self-start text-sm hover:underline" data-home-earlier onClick={() => store.earlier()}>
          {t("today.earlier")}
        </button>
      </section>

      <OnThisDay years={state.onThisDay} now={state.now} onOpen={setViewing} />

      <nav data-home-doors className="grid grid-cols-6 gap-2">
        {(doors ?? DOOR_IDS.map((id): Door => ({ id }))).map((door) => (
          <button key={door.id} data-door={door.id} onClick={() => openDoor(door)}
            className="flex flex-col items-center rounded border p-3 hover:bg-[var(--bg-hover)]">
            <span className="text-lg font-semibold" data-door-count>
              {door.id === "vault" ? "" : !doors ? "…" : door.count === undefined ? "" : number(door.count)}
            </span>
            <span className="text-sm">{t(`home.doors.${door.id}`)}</span>
          </button>
        ))}
      </nav>

      {state.forgotten && (
        <button className="self-start text-sm hover:underline" data-home-forgotten title={t("home.found.why")}
          onClick={() => {
            request("photos:at", state.forgotten?.location);
            onShow("photos");
          }}>
          {t("home.found.title", { count: state.forgotten.count, where: state.forgotten.shown })}
        </button>
      )}

      <button className="self-start text-sm text-[var(--fg-secondary)] hover:underline" data-home-status
        onClick={() => onShow("dashboard")}>
        {"read" in status ? t(status.key, { read: number(status.read), found: number(status.found) }) : t(status.key)}
      </button>
      {viewing && <Viewer photo={viewing} onClose={() => setViewing(undefined)} />}
    </div>
  );

  function ResumeCard({ item }: { item: ResumeItem }) {
    const open = () => {
      if (item.kind === "video") request("velk-open-page", { url: item.open });
      else if (item.kind === "document") void openFile(item.open);
      else if (item.kind === "page") request("velk-open-copy", { url: item.open });
      else if (item.kind === "story") request("velk-open-story", { id: item.open });
      else request("velk-open-search", { id: item.open });
    };
    const played = item.kind === "video" && item.duration > 0;
    const line = played
      ? [`${videoTime(item.position)} / ${videoTime(item.duration)}`, item.line].filter(Boolean).join(" · ")
      : item.line;
    return (
      <button className="flex flex-col rounded border p-3 text-left hover:bg-[var(--bg-hover)]"
        title={item.kind === "story" ? undefined : item.open}
        data-resume={item.kind} onClick={open}>
        <span className="text-xs text-[var(--fg-secondary)]">{t(`resume.${item.kind}`)}</span>
        <span className="truncate font-medium">{item.title}</span>
        <span className="truncate text-sm">{line}</span>
        {played && (
          <span className="mt-1 h-1 rounded bg-[var(--bg-hover)]">
            <span className="block h-1 rounded bg-[var(--accent)]"
              style={{ width: `${Math.min(100, (100 * item.position) / item.duration)}%` }} />
          </span>
        )}
      </button>
    );
  }

  function DayBlock({ day, now }: { day: Day; now: number }) {
    const heading = day.k === 0 ? t("today.today") : day.k === 1 ? t("today.yesterday")
      : new Date(new Date(now).setDate(new Date(now).getDate() - day.k))
        .toLocaleDateString(language, { month: "long", day: "numeric", weekday: "short" });
    return (
      <div data-day={day.k}>
        <h2 className="mb-1 text-sm font-semibold">{heading}</h2>
        {day.loaded && day.rows.length === 0 && (
          <p className="text-sm text-[var(--fg-secondary)]">{t(day.k === 0 ? "today.nothingYet" : "today.nothing")}</p>
        )}
        <ul className="flex flex-col gap-1">
          {day.rows.map((row, i) => <FeedRow key={`${row.kind}:${row.open}:${i}`} row={row} />)}
        </ul>
      </div>
    );
  }

  function FeedRow({ row }: { row: Row }) {
    const words = rowWording(row, language, state.board);
    const title = row.kind === "thought" ? row.title : t(words.key, words.values);
    const line = row.kind === "search"
      ? [t("today.found", { count: row.count }), row.line].filter(Boolean).join(" · ")
      : words.lineKey ? t(words.lineKey, words.lineValues) : words.line;
    const open = () => {
      if (row.kind === "search" || row.kind === "fresh") request("velk-open-search", { id: row.open });
      else if (row.kind === "read" || row.kind === "kept") request("velk-open-copy", { url: row.open });
      else if (row.kind === "watched") request("velk-open-page", { url: row.open });
      else if (row.open) void openFile(row.open);
    };
    const time = new Date(row.at_ms).toLocaleTimeString(language, { hour: "2-digit", minute: "2-digit" });
    return (
      <li>
        <button className="flex w-full gap-3 text-left hover:bg-[var(--bg-hover)] disabled:hover:bg-transparent"
          disabled={row.kind === "thought"} title={row.kind === "thought" ? undefined : row.open}
          data-row={row.kind} onClick={open}>
          <span className="w-20 shrink-0 text-sm text-[var(--fg-secondary)]">{time}</span>
          <span className="flex min-w-0 flex-col">
            <span className="truncate">{title}</span>
            {line && <span className="truncate text-sm text-[var(--fg-secondary)]">{line}</span>}
          </span>
        </button>
      </li>
    );
  }
}

// The newest word from each other device; choosing one opens its chat in the devices view.
function NotesBlock({ active, onShow }: { active: boolean; onShow: (view: ViewId) => void }) {
  const [notes, setNotes] = useState<DeviceNotes>();
  useEffect(() => {
    const owned = new DeviceNotes();
    setNotes(owned);
    return () => owned.close();
  }, []);
  return notes ? <Notes notes={notes} active={active} onShow={onShow} /> : null;
}

function Notes({ notes, active, onShow }: { notes: DeviceNotes; active: boolean; onShow: (view: ViewId) => void }) {
  const { t } = useTranslation();
  useEffect(() => {
    if (active) notes.activate();
  }, [active, notes]);
  const list = useSyncExternalStore(notes.watch, notes.snapshot, notes.snapshot);
  if (list.length === 0) return null;
  return (
    <section data-home-notes aria-label={t("nav.velkDevices")}>
      <ul className="flex flex-col gap-1">
        {list.map((note) => (
          <li key={note.by}>
            <button className="flex w-full items-center gap-2 text-left hover:bg-[var(--bg-hover)]" data-note={note.by}
              title={t("devices.chat.openLeft")}
              onClick={() => {
                request("velk-talk-to-device", { id: note.by });
                onShow("velk-devices");
              }}>
              <Icon name={note.kind === "computer" ? "laptop" : "phone"} className="text-[var(--logo-accent)]" />
              <span className="shrink-0 font-medium">{note.name || t("devices.chat.another")}</span>
              <span className="truncate">{note.text}</span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

// Everything the application remembers about the person, each part with its
// delete: the searches made from the box, the lines the account learnt, the
// questions asked of a model, and what was searched and read on all their
// devices, or, when the account cannot list that, what was typed into the box
// on this computer. The view stays mounted and loads whenever it is shown.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";
import { boxHistory, QUESTION_LANES, questionIds, searches, type Kept, type Remembered } from "../searches";
import {
  doneLine, doneText, keptLine, lineSource, list, searchRows, withEarlier, withEarlierDone,
  type Asked, type Done, type Line, type Part,
} from "./rules";

const PAGE = 50;
const BUTTON = "rounded-lg border px-2 py-0.5 text-xs hover:bg-[var(--bg-secondary)]";
const DELETE = "invisible text-xs text-[var(--fg-secondary)] hover:underline group-hover:visible";

const stamp = (ms: number, locale?: string) =>
  new Date(ms).toLocaleString(locale, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });

export function HistoryView({ active }: { active: boolean }) {
  const { t, i18n } = useTranslation();
  const [kept, setKept] = useState<Kept[]>();
  const [more, setMore] = useState(false);
  const [box, setBox] = useState<Remembered[]>([]);
  const [asks, setAsks] = useState<Asked[]>([]);
  const [asksError, setAsksError] = useState<string>();
  const [lines, setLines] = useState<Line[]>([]);
  const [building, setBuilding] = useState(false);
  const loadingEarlier = useRef(false);
  // None while the account cannot list it: the box's own entries show instead.
  const [done, setDone] = useState<Done[] | undefined>([]);
  const [moreDone, setMoreDone] = useState(false);
  const loadingDone = useRef(false);

  const reload = useCallback(async () => {
    const [asked, known, typed, activity] = await Promise.allSettled([
      invoke("velk_history", { limit: 100 }), invoke("profile_lines"), boxHistory.history(200),
      invoke("activity_list", { beforeMs: 0, limit: PAGE })]);
    setAsks(asked.status === "fulfilled" ? list<Asked>(asked.value) : []);
    setAsksError(asked.status === "rejected" ? String(asked.reason) : undefined);
    const answer = known.status === "fulfilled" ? (known.value as { lines?: unknown; building?: unknown }) : {};
    setLines(list<Line>(answer?.lines));
    setBuilding(answer?.building === true);
    setBox(typed.status === "fulfilled" ? typed.value : []);
    const items = activity.status === "fulfilled" && Array.isArray(activity.value) ? (activity.value as Done[]) : undefined;
    setDone(items);
    setMoreDone(items?.length === PAGE);
  }, []);

  useEffect(() => {
    if (!active) return;
    searches.list(PAGE).then((found) => { setKept(found); setMore(found.length === PAGE); }, () => setKept([]));
    boxHistory.history(500).then(setBox, () => {});
    void reload();
    invoke("profile_send", { lang: i18n.language }).then((sent) => { if (typeof sent === "number" && sent > 0) void reload(); }, () => {});
  }, [active, reload, i18n.language]);

  useEffect(() => {
    if (!active || !building) return;
    const timer = setTimeout(() => void reload(), 2000);
    return () => clearTimeout(timer);
  }, [active, building, lines, reload]);

  const earlier = async () => {
    if (loadingEarlier.current || !kept?.length) return;
    loadingEarlier.current = true;
    try {
      const found = await searches.list(PAGE, kept.at(-1));
      setKept((shown) => withEarlier(shown ?? [], found));
      setMore(found.length === PAGE);
    } finally {
      loadingEarlier.current = false;
    }
  };
  const earlierDone = async () => {
    const last = done?.at(-1);
    if (loadingDone.current || !last) return;
    loadingDone.current = true;
    try {
      const found = list<Done>(await invoke("activity_list", { beforeMs: last.at_ms, beforeId: last.activity_id, limit: PAGE }));
      setDone((shown) => withEarlierDone(shown ?? [], found));
      setMoreDone(found.length === PAGE);
    } catch {
      // The next reload shows what there is.
    } finally {
      loadingDone.current = false;
    }
  };
  const deleteDone = async (ids: string[], all: boolean) => {
    setDone((shown) => (all ? [] : (shown ?? []).filter((item) => !ids.includes(item.activity_id))));
    await invoke("activity_delete", { ids, all }).catch(() => {});
    void reload();
  };
  const forgetBox = (ids: number[], all = false) => {
    setBox((entries) => entries.filter((entry) => !all && !ids.includes(entry.id)));
    invoke("box_forget", { ids, all }).catch(() => {});
  };
  const forgetKept = (ids: string[], all: boolean) => {
    setKept((shown) => (all ? [] : (shown ?? []).filter((record) => !ids.includes(record.id))));
    window.dispatchEvent(new CustomEvent("velk-searches-forgotten", { detail: { ids, all } }));
    searches.forget(ids, all).catch(() => {});
    const questions = all ? questionIds(box) : ids.flatMap((id) => questionIds(box, kept?.find((r) => r.id === id)?.question));
    if (questions.length) forgetBox(questions);
  };
  const deleteAsks = async (askIds: string[], all: boolean) => {
    setAsks((shown) => (all ? [] : shown.filter((ask) => !askIds.includes(ask.ask_id))));
    await invoke("velk_history_delete", { askIds, all }).catch(() => {});
    void reload();
  };
  const forgetLine = async (lineId: string) => {
    setLines((shown) => shown.filter((line) => line.line_id !== lineId));
    await invoke("profile_forget", { lineId }).catch(() => {});
    void reload();
  };
  const words = (part: Part) => ("text" in part ? part.text : t(part.key, { count: part.count }));
  const rows = searchRows(kept ?? [], box);
  const typed = box.filter((entry) => entry.typed.trim());

  return (
    <div className="max-w-3xl space-y-8" data-testid="history">
      <p className="text-sm text-[var(--fg-secondary)]">{t("history.lead")}</p>

      <section aria-label={t("searches.title")}>
        <Heading title={t("searches.title")} onDeleteAll={rows.length ? () => forgetKept([], true) : undefined} />
        {kept && rows.length === 0 && <p className="text-sm text-[var(--fg-secondary)]">{t("searches.none")}</p>}
        <ul>
          {rows.map((row) => row.kind === "kept" ? (
            <li key={row.kept.id} className="group flex items-start gap-2 py-1">
              <button className="flex-1 text-left" onClick={() => searches.open(row.kept.id)}>
                <span className="block">{row.kept.question}</span>
                <span className="block text-xs text-[var(--fg-secondary)]" data-testid="kept-line">
                  {keptLine(row.kept, stamp(row.kept.at_ms, i18n.language)).map(words).join(" · ")}
                </span>
              </button>
              <button className={DELETE} onClick={() => forgetKept([row.kept.id], false)}>{t("history.delete")}</button>
            </li>
          ) : (
            <li key={`unkept-${row.unkept.ids[0]}`} className="group flex items-start gap-2 py-1">
              <span className="flex-1">
                <span className="block">{row.unkept.question}</span>
                <span className="block text-xs text-[var(--fg-secondary)]">
                  {stamp(row.at_ms, i18n.language)} · {t("searches.notKept")}
                </span>
              </span>
              <button className={BUTTON} onClick={() => boxHistory.askAgain(row.unkept.question)}>{t("searches.again")}</button>
              <button className={DELETE} onClick={() => forgetBox(row.unkept.ids)}>{t("history.delete")}</button>
            </li>
          ))}
        </ul>
        {more && <button className={BUTTON} onClick={() => void earlier()}>{t("searches.earlier")}</button>}
      </section>

      <section aria-label={t("history.known")}>
        <Heading title={t("history.known")} />
        {building && <p className="text-sm text-[var(--fg-secondary)]">{t("history.building")}</p>}
        {!building && lines.length === 0 && <p className="text-sm text-[var(--fg-secondary)]">{t("history.noLines")}</p>}
        <ul>
          {lines.map((line) => (
            <li key={line.line_id} className="group flex items-start gap-2 py-1">
              <span className="flex-1">
                <span className="block">{line.text}</span>
                <span className="block text-xs text-[var(--fg-secondary)]" data-testid="line-from">
                  {[words(lineSource(line)), line.rests_on].filter(Boolean).join(" · ")}
                </span>
              </span>
              <button className={DELETE} onClick={() => void forgetLine(line.line_id)}>{t("history.delete")}</button>
            </li>
          ))}
        </ul>
      </section>

      <section aria-label={t("history.asks")}>
        <Heading title={t("history.asks")} onDeleteAll={asks.length ? () => void deleteAsks([], true) : undefined} />
        {asksError && <p className="text-sm text-[var(--fg-secondary)]">{asksError}</p>}
        {!asksError && asks.length === 0 && <p className="text-sm text-[var(--fg-secondary)]">{t("history.noAsks")}</p>}
        <ul>
          {asks.map((ask) => (
            <li key={ask.ask_id} className="group flex items-start gap-2 py-1">
              <span className="flex-1">
                <span className="block truncate">{ask.question}</span>
                {ask.answer && <span className="line-clamp-2 block text-sm">{ask.answer}</span>}
                <span className="block text-xs text-[var(--fg-secondary)]">
                  {[stamp(ask.at_ms), ask.writer === "velk" ? t("models.velk") : ask.model,
                    ask.facts.length ? t("history.facts", { count: ask.facts.length }) : ""].filter(Boolean).join(" · ")}
                </span>
              </span>
              <button className={DELETE} onClick={() => void deleteAsks([ask.ask_id], false)}>{t("history.delete")}</button>
            </li>
          ))}
        </ul>
      </section>

      {done && (
        <section aria-label={t("history.done")} data-testid="done">
          <Heading title={t("history.done")} onDeleteAll={done.length ? () => void deleteDone([], true) : undefined} />
          {done.length === 0 && <p className="text-sm text-[var(--fg-secondary)]">{t("history.noDone")}</p>}
          <ul>
            {done.map((item) => (
              <li key={item.activity_id} className="group flex items-start gap-2 py-1" data-testid="done-row">
                <span className="flex-1 truncate">{doneText(item)}</span>
                <span className="text-xs text-[var(--fg-secondary)]" data-testid="done-line">
                  {doneLine(item, stamp(item.at_ms)).map(words).join(" · ")}
                </span>
                <button className={DELETE} onClick={() => void deleteDone([item.activity_id], false)}>{t("history.delete")}</button>
              </li>
            ))}
          </ul>
          {moreDone && <button className={BUTTON} onClick={() => void earlierDone()}>{t("history.earlier")}</button>}
        </section>
      )}

      {!done && <section aria-label={t("history.box")}>
        <Heading title={t("history.box")} onDeleteAll={typed.length ? () => forgetBox([], true) : undefined} />
        {typed.length === 0 && <p className="text-sm text-[var(--fg-secondary)]">{t("history.noBox")}</p>}
        <ul>
          {typed.map((entry) => (
            <li key={entry.id} className="group flex items-start gap-2 py-1">
              <span className="flex-1">
                {entry.typed}
                <span className="ml-2 text-xs text-[var(--fg-secondary)]">
                  {QUESTION_LANES.includes(entry.chosen_lane) ? "" : `${entry.chosen_lane} · `}{stamp(entry.at_s * 1000)}
                </span>
              </span>
              <button className={DELETE} onClick={() => forgetBox([entry.id])}>{t("history.delete")}</button>
            </li>
          ))}
        </ul>
      </section>}
    </div>
  );
}

function Heading({ title, onDeleteAll }: { title: string; onDeleteAll?: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="mb-2 flex items-center justify-between">
      <h3 className="text-lg font-semibold">{title}</h3>
      {onDeleteAll && <button className={BUTTON} onClick={onDeleteAll}>{t("history.deleteAll")}</button>}
    </div>
  );
}

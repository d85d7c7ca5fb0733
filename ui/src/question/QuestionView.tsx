// One open question: the question box, the earlier turns, the streamed answer
// with its Stop control and footer, and the numbered facts it was given. The
// state lives in a QuestionSession owned by this view for as long as it is open.
import { useEffect, useState, useSyncExternalStore, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke, quietly } from "../bridge";
import { Icon } from "../box/Icon";
import { openFile } from "../openFile";
import {
  countLine, earlierLine, evidence, factRows, footerText, keptAtLabel, lastEarlier, shownPlace, thoughtTime,
  withoutMarks, type FactRow,
} from "./rules";
import { QuestionSession, type Opened, type QuestionState } from "./session";

export function QuestionView({ opened }: { opened: Opened }) {
  const [session, setSession] = useState<QuestionSession>();
  useEffect(() => {
    const owned = new QuestionSession(opened);
    setSession(owned);
    return () => owned.close();
  }, []);
  return session ? <Question session={session} atMs={opened.kept?.at_ms} /> : null;
}

function Question({ session, atMs }: { session: QuestionSession; atMs?: number }) {
  const { t, i18n } = useTranslation();
  const state = useSyncExternalStore(session.watch, session.snapshot);
  const language = i18n.language;
  const followUp = state.earlier.length > 0 || state.result !== null;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void session.lookUp();
  };

  return (
    <div className="flex flex-col gap-4">
      <form role="search" onSubmit={submit} className="flex items-center gap-2 rounded-lg border px-3 py-2">
        <Icon name="magnifier" />
        <input className="min-w-0 flex-1 bg-transparent outline-none" aria-label={t("home.search")}
          placeholder={t(followUp ? "home.ask.followUp" : "home.search")} value={state.input}
          onChange={(event) => session.setInput(event.target.value)} />
      </form>
      {atMs !== undefined && !state.started && (
        <p className="flex items-center gap-3 text-sm text-[var(--fg-secondary)]">
          {keptAtLabel(atMs, language)}
          <button className="underline" onClick={() => session.searchAgain()}>{t("searches.again")}</button>
        </p>
      )}
      {(state.looking || state.result) && <Answered session={session} state={state} />}
    </div>
  );
}

function Answered({ session, state }: { session: QuestionSession; state: QuestionState }) {
  const { t, i18n } = useTranslation();
  const language = i18n.language;
  const { result } = state;
  const speaking = result && (state.answer || state.answeredBy || state.answering || state.error);
  const canAsk = result && state.hasAnswerers && !state.answeredBy && !state.answering;
  return (
    <section aria-labelledby={`${session.turnId}-${state.answer ? "title" : "question"}`} className="flex flex-col gap-3">
      {/* Only what a model answered is headed as answered. */}
      {state.answer && <h2 id={`${session.turnId}-title`} className="text-sm font-semibold text-[var(--fg-secondary)]">{t("home.ask.title")}</h2>}
      {lastEarlier(state.earlier).map((turn, index) => (
        <p key={index} data-earlier className="truncate text-sm text-[var(--fg-secondary)]">{earlierLine(turn)}</p>
      ))}
      <p id={`${session.turnId}-question`} className="text-[20px] font-semibold">{state.question}</p>
      {state.looking && <p>{t("home.ask.looking")}</p>}
      {result?.counted && <p data-counted>{countLine(result.counted, language)}</p>}
      {speaking && (
        <div className="flex items-start gap-2">
          <p role="status" aria-live="polite" className="flex-1 whitespace-pre-wrap">
            {state.answer || (state.answering ? t("home.ask.thinking") : state.error)}
          </p>
          {state.answering && (
            <button aria-label={t("home.ask.stop")} title={t("home.ask.stop")} onClick={() => session.stop()}>
              <Icon name="stop" />
            </button>
          )}
        </div>
      )}
      {result && (
        <div className="flex flex-wrap items-center gap-3 text-xs text-[var(--fg-secondary)]">
          <span data-footer>{footerText(result, state.pages.length, state.answeredBy, language)}</span>
          <button className="underline" onClick={() => session.searchTheWeb()}>{t("home.ask.onTheWeb")}</button>
          {canAsk && <button className="underline" onClick={() => void session.answer()}>{t("home.ask.answerIt")}</button>}
        </div>
      )}
      <StoriesAndThoughts session={session} state={state} />
      {result && result.facts.length > 0 && (
        <ol className="flex flex-col gap-1">
          {factRows(result.facts, state.freshPaths).map((row) => (
            <FactLine key={row.key} row={row} session={session} state={state} />
          ))}
        </ol>
      )}
      {state.teamUnread > 0 && <p className="text-sm">{t("home.ask.teamUnread", { count: state.teamUnread })}</p>}
      {state.pages.length > 0 && (
        <div>
          <h3 className="text-sm font-semibold">{t("home.ask.keptPages")}</h3>
          {state.pages.map((page) => (
            <button key={page.id} className="block w-full text-left" onClick={() => session.openPage(page.url)}>
              <span className="block truncate">{page.title}</span>
              <span className="block text-xs text-[var(--fg-secondary)]">{page.domain}</span>
              <span className="line-clamp-2 text-xs">{withoutMarks(page.snippet)}</span>
            </button>
          ))}
        </div>
      )}
      {Object.values(state.deviceHits).filter((entry) => entry.hits.length > 0).map((entry) => (
        <div key={entry.chatId}>
          <h3 className="text-sm font-semibold">{t("home.ask.onDevice", { name: entry.device })}</h3>
          {entry.hits.map((hit) => {
            const asked = state.fetched.includes(hit.path);
            return (
              <button key={hit.path || hit.name} disabled={asked} className="block w-full text-left"
                onClick={() => void session.fetchFromDevice(entry.chatId, hit.path)}>
                <span className="block truncate">{hit.name} <span className="text-xs">{evidence(hit.why, language)}</span></span>
                <span className="line-clamp-2 text-xs">{hit.snippet}</span>
                {asked && <span className="block text-xs">{t("home.ask.fetched", { name: entry.device })}</span>}
              </button>
            );
          })}
        </div>
      ))}
    </section>
  );
}

function StoriesAndThoughts({ session, state }: { session: QuestionSession; state: QuestionState }) {
  const { t, i18n } = useTranslation();
  if (state.stories.length === 0 && state.thoughts.length === 0) return null;
  return (
    <div className="flex flex-col gap-2">
      {state.stories.length > 0 && <h3 className="text-sm font-semibold">{t("home.ask.stories")}</h3>}
      {state.stories.map((story) => (
        <button key={story.id} className="block text-left" onClick={() => session.openStory(story)}>
          <span className="block">{story.title}</span>
          {story.status && <span className="line-clamp-2 text-xs">{story.status}</span>}
        </button>
      ))}
      {state.thoughts.length > 0 && <h3 className="text-sm font-semibold">{t("thoughts.title")}</h3>}
      {state.thoughts.map(({ thought, story }, index) => (
        <button key={index} className="block text-left" onClick={() => session.openStory(story)}>
          <span className="line-clamp-3">{thought.title}</span>
          <span className="block text-xs text-[var(--fg-secondary)]">
            {story ? `${story.title} ↗` : thoughtTime(thought.at_ms, Date.now(), i18n.language)}
          </span>
        </button>
      ))}
    </div>
  );
}

function FactLine({ row, session, state }: { row: FactRow; session: QuestionSession; state: QuestionState }) {
  const { t, i18n } = useTranslation();
  const { fact } = row;
  const sending = state.sending?.path === fact.path && fact.path ? state.sending : undefined;
  const reveal = () => quietly(invoke("show_in_finder", { path: fact.path }));
  const open = () => fact.path && void openFile(fact.path);
  return (
    <li>
      {row.maybeHeading && <h3 className="mt-2 text-sm font-semibold">{t("home.ask.maybe")}</h3>}
      <div role="button" tabIndex={0} title={fact.path} data-fact={row.n} className="group flex gap-2 rounded px-2 py-1 hover:bg-black/5"
        onClick={open} onKeyDown={(event) => event.key === "Enter" && open()}>
        <span className="font-mono text-xs">[{row.n}]</span>
        <Icon name="document" className="mt-1" />
        <div className="min-w-0 flex-1">
          <p className="truncate">
            {fact.name}
            {row.fresh && <span className="ml-2 rounded border px-1 text-[10px]">{t("searches.new")}</span>}
            <span className="ml-2 text-xs text-[var(--fg-secondary)]">{evidence(fact.why, i18n.language)}</span>
          </p>
          {fact.shown && <p className="truncate font-mono text-xs">{shownPlace(fact.shown, i18n.language)}</p>}
          {fact.copies.length > 0 && (
            <p className="text-xs" title={fact.copies.join("\n")}>{t("home.ask.copies", { count: fact.copies.length })}</p>
          )}
          {fact.snippet && <p className="line-clamp-2 text-xs">{fact.snippet}</p>}
        </div>
        {fact.path && (
          <span className="flex gap-1 opacity-0 group-hover:opacity-100 group-focus-within:opacity-100"
            onClick={(event) => event.stopPropagation()} onKeyDown={(event) => event.stopPropagation()}>
            <button aria-label={t("home.ask.sendToDevice")} title={t("home.ask.sendToDevice")}
              onClick={() => void session.sendToDevice(fact.path)}><Icon name="send" /></button>
            <button aria-label={t("files.reveal")} title={t("files.reveal")} onClick={reveal}><Icon name="folder" /></button>
          </span>
        )}
      </div>
      {sending?.note && <p role="status" className="px-2 text-xs">{sending.note}</p>}
      {sending?.menu && (
        <div role="menu" className="flex flex-col px-2">
          {sending.menu.map((device) => (
            <button key={device.id} role="menuitem" className="text-left text-xs"
              onClick={() => void session.deliver(fact.path, device)}>{t("home.ask.sendTo", { name: device.name })}</button>
          ))}
        </div>
      )}
    </li>
  );
}

// The home view's thoughts board: a field to throw a thought in, the stories
// the account made of them with what this computer holds about each, and the
// last thoughts said. It refreshes whenever home is shown.
import { useEffect, useMemo, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import type { ViewId } from "../frame/rules";
import { openFile } from "../openFile";
import { evidence, thoughtTime } from "../question/rules";
import { searches, summary } from "../searches";
import { BoardStore, nearby, type Nearby, type Status } from "./board";
import { shownStories, storyGist, storyOf, type Story } from "./rules";

const request = (name: string, detail?: unknown) => window.dispatchEvent(new CustomEvent(name, { detail }));

export function ThoughtsBoard({ active, onShow }: { active: boolean; onShow: (view: ViewId) => void }) {
  const { t, i18n } = useTranslation();
  const store = useMemo(() => new BoardStore(), []);
  const state = useSyncExternalStore(store.watch, store.snapshot);
  const [text, setText] = useState("");
  const [all, setAll] = useState(false);
  const [open, setOpen] = useState<string>();

  useEffect(() => {
    if (active) void store.activate();
  }, [active, store]);

  useEffect(() => {
    const onStory = (event: Event) => {
      const id = String((event as CustomEvent<{ id?: unknown }>).detail?.id ?? "");
      if (!id) return;
      setOpen(id);
      setAll(true);
      requestAnimationFrame(() =>
        document.getElementById(`story-${id}`)?.scrollIntoView({ block: "center", behavior: "smooth" }));
    };
    window.addEventListener("velk-open-story", onStory);
    return () => window.removeEventListener("velk-open-story", onStory);
  }, []);

  const keep = async () => {
    if (await store.keep(text)) setText("");
  };
  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    void keep();
  };

  const { shown, beyond } = shownStories(state.board, all);
  const under = statusText(state.status)
    ?? (state.board?.behind ? t(state.board.composing ? "thoughts.reading" : "thoughts.behind") : undefined);

  return (
    <section data-thoughts-board className="flex flex-col gap-3" aria-labelledby="thoughts-board-title">
      <button id="thoughts-board-title" className="self-start text-sm font-semibold hover:underline"
        onClick={() => onShow("thoughts")}>
        ✎ {t("thoughts.title")} →
      </button>
      <div className="flex items-end gap-2">
        <textarea className="min-h-[2.5rem] flex-1 resize-none rounded-lg border bg-transparent p-2" rows={2}
          aria-label={t("thoughts.throwItIn")} placeholder={t("thoughts.throwItIn")} value={text}
          onChange={(event) => setText(event.target.value)} onKeyDown={onKey} />
        <button className="h-9 w-9 rounded-full border disabled:opacity-40" aria-label={t("thoughts.keep")}
          title={t("thoughts.keep")} disabled={!text.trim() || state.keeping} onClick={() => void keep()}>↑</button>
      </div>
      {under && <p className="text-sm text-[var(--fg-secondary)]" data-thoughts-status>{under}</p>}

      {state.lately.length > 0 && (
        <div data-thoughts-lately>
          <h3 className="mb-1 text-xs font-semibold text-[var(--fg-secondary)]">{t("thoughts.lately")}</h3>
          <ul className="flex flex-col gap-1 text-sm">
            {state.lately.map((thought, index) => {
              const story = storyOf(thought, state.board);
              return (
                <li key={`${thought.open}:${index}`} className="flex justify-between gap-3">
                  <span className="line-clamp-2">{thought.title}</span>
                  {story ? (
                    <button className="shrink-0 hover:underline" onClick={() => request("velk-open-story", { id: story.id })}>
                      {t("thoughts.openStory", { title: story.title })}
                    </button>
                  ) : (
                    <span className="shrink-0 text-[var(--fg-secondary)]">
                      {thought.open ? thoughtTime(thought.at_ms, Date.now(), i18n.language) : t("velk.chat.sending")}
                    </span>
                  )}
                </li>
              );
            })}
          </ul>
        </div>
      )}

      {shown.length > 0 && (
        <div data-thoughts-stories>
          <h3 className="mb-1 text-xs font-semibold text-[var(--fg-secondary)]">{t("thoughts.onYourPlate")}</h3>
          <div className="flex flex-col gap-2">
            {shown.map((story) => (
              <StoryCard key={story.id} story={story} open={open === story.id}
                onToggle={() => setOpen(open === story.id ? undefined : story.id)} />
            ))}
          </div>
          {beyond > 0 && (
            <button className="mt-1 text-sm hover:underline" onClick={() => setAll(!all)}>
              {all ? t("thoughts.fewer") : t("thoughts.more", { count: beyond })}
            </button>
          )}
        </div>
      )}
    </section>
  );

  function statusText(status: Status | undefined): string | undefined {
    if (!status) return undefined;
    return status.key === "thoughts.wentInto" ? t(status.key, { names: status.names }) : t(status.key);
  }
}

function StoryCard({ story, open, onToggle }: { story: Story; open: boolean; onToggle: () => void }) {
  const { t } = useTranslation();
  const line = [story.due ? t("thoughts.due", { day: story.due }) : "", t("thoughts.fromThoughts", { count: story.thoughts })]
    .filter(Boolean).join(" · ");
  return (
    <div id={`story-${story.id}`} className="rounded-lg border p-3">
      <button className="flex w-full flex-col text-left" aria-expanded={open} onClick={onToggle}>
        <span className="font-medium">{story.title || t("thoughts.untitled")}</span>
        {!open && <span className="text-sm">{storyGist(story)}</span>}
        {!open && <span className="text-xs text-[var(--fg-secondary)]">{line}</span>}
      </button>
      {open && (
        <div className="mt-2 flex flex-col gap-1 text-sm">
          {story.status && <p>{story.status}</p>}
          <ul>
            {story.actions.map((action, index) => (
              <li key={index} className={action.done ? "text-[var(--fg-secondary)] line-through" : ""}>
                {action.done ? "✓ " : "○ "}{action.text}
              </li>
            ))}
          </ul>
          {story.next && <p>{t("thoughts.next")} {story.next}</p>}
          {story.days.slice(0, 3).map((day, index) => <p key={index}>{day.day} · {day.text}</p>)}
          <OnThisComputer story={story} />
        </div>
      )}
    </div>
  );
}

// What this computer holds about the story: files, pages read and earlier searches.
function OnThisComputer({ story }: { story: Story }) {
  const { t, i18n } = useTranslation();
  const [found, setFound] = useState<Nearby>();
  useEffect(() => {
    let live = true;
    void nearby(story).then((value) => live && setFound(value));
    return () => void (live = false);
  }, [story]);
  if (!found || found.files.length + found.pages.length + found.searches.length === 0) return null;
  return (
    <div className="mt-2" data-story-nearby>
      <h4 className="text-xs font-semibold">{t("thoughts.onThisMac")}</h4>
      <ul className="flex flex-col">
        {found.files.map((fact) => (
          <li key={fact.path}>
            <button className="hover:underline" title={fact.path} onClick={() => void openFile(fact.path)}>
              {fact.name} <span className="text-[var(--fg-secondary)]">{evidence(fact.why, i18n.language)}</span>
            </button>
          </li>
        ))}
        {found.pages.map((page) => (
          <li key={page.url}>
            <button className="hover:underline" onClick={() => request("velk-open-copy", { url: page.url })}>
              {page.title || page.url} <span className="text-[var(--fg-secondary)]">{page.domain}</span>
            </button>
          </li>
        ))}
        {found.searches.map((kept) => (
          <li key={kept.id}>
            <button className="hover:underline" onClick={() => searches.open(kept.id)}>
              {t("today.search", { words: kept.question })}{" "}
              <span className="text-[var(--fg-secondary)]">{t("today.found", { count: summary(kept).found })}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

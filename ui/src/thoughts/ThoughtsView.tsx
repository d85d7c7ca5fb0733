// The thoughts view: each showing brings the kept copy of the account's own
// chat up to date, and the find field finds thoughts in that copy; the own
// chat itself is shown under it.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";
import { ChatsView } from "../chats/ChatsView";
import { readThoughts, thoughtTime, type Thought } from "../question/rules";

export function ThoughtsView({ active }: { active: boolean }) {
  const { t, i18n } = useTranslation();
  const [query, setQuery] = useState("");
  const [found, setFound] = useState<{ query: string; thoughts: Thought[] }>();

  useEffect(() => {
    if (active) invoke("thoughts_keep").catch(() => {});
  }, [active]);

  useEffect(() => {
    const asked = query.trim();
    if (!asked) return setFound(undefined);
    let live = true;
    invoke("thoughts_found", { query: asked }).then(readThoughts, () => []).then((thoughts) => {
      if (live) setFound({ query: asked, thoughts });
    });
    return () => void (live = false);
  }, [query]);

  return (
    <div className="flex min-h-0 max-w-3xl flex-1 flex-col gap-3" data-thoughts-view>
      <h2 className="text-[24px] font-semibold">{t("thoughts.title")}</h2>
      <input type="search" className="rounded-lg border bg-transparent p-2" aria-label={t("thoughts.find")}
        placeholder={t("thoughts.find")} value={query} onChange={(event) => setQuery(event.target.value)} />
      {found && found.thoughts.length === 0 && <p className="text-sm text-[var(--fg-secondary)]">{t("thoughts.noneFound")}</p>}
      <ul className="flex max-h-[40%] shrink-0 flex-col gap-2 overflow-y-auto" data-thoughts-found>
        {found?.thoughts.map((thought) => (
          <li key={thought.open} className="flex justify-between gap-3">
            <span className="whitespace-pre-wrap">{thought.title}</span>
            <span className="shrink-0 text-sm text-[var(--fg-secondary)]">{thoughtTime(thought.at_ms, Date.now(), i18n.language)}</span>
          </li>
        ))}
      </ul>
      <ChatsView active={active} fixedChat="self" />
    </div>
  );
}

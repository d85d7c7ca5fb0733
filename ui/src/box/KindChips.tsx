// The kinds a file is in, as chips the person can take it out of, and a field
// to put it into another kind.
import { useEffect, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";
import { kindName } from "../format";
import { failureText } from "../wording";
import { Icon } from "./Icon";

interface Kind {
  tag_id: number | string;
  key?: string;
  label: string;
  label_zh?: string;
  by_person: boolean;
}

function asKinds(value: unknown): Kind[] {
  return Array.isArray(value) ? value.filter((kind): kind is Kind => kind && typeof kind.label === "string") : [];
}

export function KindChips({ path }: { path: string }) {
  const { t, i18n } = useTranslation();
  const [kinds, setKinds] = useState<Kind[] | undefined>();
  const [suggestions, setSuggestions] = useState<Kind[]>([]);
  const [words, setWords] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    let gone = false;
    setKinds(undefined);
    invoke("file_kinds", { path }).then((answer) => !gone && setKinds(asKinds(answer)), () => undefined);
    invoke("list_kinds").then((answer) => !gone && setSuggestions(asKinds(answer)), () => undefined);
    return () => {
      gone = true;
    };
  }, [path]);

  const change = async (cmd: string, args: Record<string, unknown>) => {
    setRunning(true);
    setError("");
    try {
      setKinds(asKinds(await invoke(cmd, { path, ...args })));
      setWords("");
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setRunning(false);
    }
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (words.trim()) void change("keep_in_kind", { words: words.trim() });
  };

  if (!kinds) return null;
  const language = i18n.language;
  return (
    <div data-kind-chips className="flex flex-wrap items-center gap-1 border-t px-3 py-2 text-xs" onClick={(event) => event.stopPropagation()}>
      {kinds.map((kind) => (
        <span key={String(kind.tag_id)} title={t(kind.by_person ? "kinds.yours" : "kinds.velk")}
          className={`rounded-full border px-2 ${kind.by_person ? "text-[var(--accent)]" : ""}`}>
          {kindName(kind, language)}{" "}
          <button disabled={running} aria-label={t("kinds.remove", { kind: kindName(kind, language) })}
            onClick={() => void change("turn_away_from_kind", { tagId: kind.tag_id })}>×</button>
        </span>
      ))}
      <form onSubmit={submit} className="flex items-center gap-1">
        <Icon name="plus" />
        <input list="velk-kinds" disabled={running} value={words} placeholder={t("kinds.add")} aria-label={t("kinds.add")}
          onChange={(event) => setWords(event.target.value)} className="w-32 bg-transparent" />
        <datalist id="velk-kinds">
          {suggestions.map((kind) => <option key={String(kind.tag_id)} value={kindName(kind, language)} />)}
        </datalist>
      </form>
      {error && <span className="text-red-600">{error}</span>}
    </div>
  );
}

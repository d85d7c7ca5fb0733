// The kept text copy of a web page: asked again whenever the address changes,
// its title told to the frame for the breadcrumb. The words are drawn as text,
// never as markup, with their line breaks.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";
import { failureText } from "../wording";
import { copyEmpty, readCopy, type CopyAnswer } from "./rules";

export function PageCopyView({ url, onTitle }: { url: string; onTitle: (title: string) => void }) {
  const { t, i18n } = useTranslation();
  const [answer, setAnswer] = useState<{ url: string; answer: CopyAnswer }>();

  useEffect(() => {
    let current = true;
    invoke("web_copy", { url }).then(
      (value) => {
        const copy = readCopy(value);
        if (!current || copy === undefined) return;
        setAnswer({ url, answer: copy ? { copy } : { missing: true } });
        onTitle(copy?.title || url);
      },
      (failure) => current && setAnswer({ url, answer: { failed: failureText(failure) } }),
    );
    return () => {
      current = false;
    };
    // The frame's title setter is the same on every drawing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [url]);

  if (answer?.url !== url) return null;
  const copy = "copy" in answer.answer ? answer.answer.copy : undefined;
  const empty = copyEmpty(answer.answer);
  const when = copy && new Date(copy.at * 1000)
    .toLocaleString(i18n.language, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
  return (
    <article className="flex max-w-3xl flex-col gap-4" data-page-copy={url}>
      <header className="flex flex-col gap-1">
        <h1 className="text-[24px] font-semibold break-words select-text" data-copy-title>{copy?.title || url}</h1>
        <p className="flex flex-wrap items-center gap-x-3 text-sm text-[var(--fg-secondary)]">
          {copy && <span data-copy-domain>{copy.domain || url}</span>}
          {copy && <span data-copy-read>{t("web.copy.readAt", { when })}</span>}
          {copy?.kept && <span className="text-[var(--accent)]" data-copy-kept>{t("web.home.kept")}</span>}
          <button className="text-[var(--accent)] hover:underline" data-copy-open
            onClick={() => window.dispatchEvent(new CustomEvent("velk-open-page", { detail: { url } }))}>
            {t("web.copy.openPage")}
          </button>
        </p>
      </header>
      {empty ? (
        <p className="text-[var(--fg-secondary)]" data-copy-empty={empty.key}>{t(empty.key, empty.values)}</p>
      ) : (
        <div className="whitespace-pre-wrap break-words leading-relaxed select-text" data-copy-body>{copy?.text}</div>
      )}
    </article>
  );
}

// Asks for a path where the shell cannot show a file dialog (served mode);
// mounted once by the frame, driven by askForPath in ../pathPrompt.
import { useEffect, useId, useRef, useState, useSyncExternalStore, type FormEvent, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { chord } from "../platform";
import { currentAsk, filtersHint, initialText, promptMode, readAnswer, watchAsks, type Asked } from "../pathPrompt";

export function PathPrompt() {
  const asked = useSyncExternalStore(watchAsks, currentAsk, currentAsk);
  return asked ? <PromptDialog key={asked.id} asked={asked} /> : null;
}

const FOCUSABLE = "input, textarea, button:not([disabled])";

function PromptDialog({ asked }: { asked: Asked }) {
  const { t } = useTranslation();
  const { request } = asked;
  const mode = promptMode(request);
  const start = initialText(request);
  const [typed, setTyped] = useState(start.text);
  const [notWhole, setNotWhole] = useState(false);
  const field = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const ids = useId();
  const hint = filtersHint(request.filters);
  const title = request.title?.trim() || t(`pathPrompt.title.${mode}`);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const input = field.current;
    input?.focus();
    // A suggested name alone: the folder goes in front of it.
    if (input && start.caretAtStart) input.setSelectionRange(0, 0);
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, []);

  const submit = (event?: FormEvent) => {
    event?.preventDefault();
    const read = readAnswer(typed, mode);
    if (read.ok) asked.settle(read.value);
    else setNotWhole(read.problem === "notWhole");
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      asked.settle(null);
    } else if (event.key === "Enter" && !event.shiftKey && event.target === field.current && mode === "files") {
      // In the several-paths field Enter still submits; Shift+Enter adds a line.
      event.preventDefault();
      submit();
    } else if (event.key === "Tab") {
      // Focus stays inside the prompt while it is open.
      const stops = [...event.currentTarget.querySelectorAll<HTMLElement>(FOCUSABLE)];
      const edge = event.shiftKey ? stops[0] : stops[stops.length - 1];
      if (document.activeElement === edge) {
        event.preventDefault();
        (event.shiftKey ? stops[stops.length - 1] : stops[0])?.focus();
      }
    }
  };

  const label = t(`pathPrompt.label.${mode}`);
  const described = [hint && `${ids}-hint`, mode === "files" && `${ids}-lines`, notWhole && `${ids}-error`].filter(Boolean).join(" ");
  const fieldProps = {
    ref: field,
    id: `${ids}-field`,
    value: typed,
    spellCheck: false,
    autoComplete: "off",
    "aria-invalid": notWhole || undefined,
    "aria-describedby": described || undefined,
    className: "w-full rounded-md border border-[var(--glass-border)] bg-transparent px-2 py-1 font-mono text-sm",
    onChange: (event: { target: { value: string } }) => {
      setTyped(event.target.value);
      setNotWhole(false);
    },
  };

  return (
    <div className="search-modal-backdrop bg-black/20">
      <div role="dialog" aria-modal="true" aria-labelledby={`${ids}-title`} onKeyDown={onKeyDown}
        className="search-modal-shell max-w-[36rem] p-4">
        <form className="flex flex-col gap-2" onSubmit={submit}>
          <h2 id={`${ids}-title`} className="font-semibold">{title}</h2>
          <label htmlFor={`${ids}-field`} className="text-sm">{label}</label>
          {mode === "files" ? <textarea rows={4} {...fieldProps} /> : <input type="text" {...fieldProps} />}
          {mode === "files" && (
            <p id={`${ids}-lines`} className="text-xs text-[var(--fg-secondary)]">
              {t("pathPrompt.newLine", { keys: chord(["shift", "enter"]) })}
            </p>
          )}
          {hint && <p id={`${ids}-hint`} className="text-xs text-[var(--fg-secondary)]">{t("pathPrompt.types", { types: hint })}</p>}
          {notWhole && <p id={`${ids}-error`} role="alert" className="text-xs text-red-600">{t("pathPrompt.notWhole")}</p>}
          <div className="flex justify-end gap-2 pt-1">
            <button type="button" className="rounded-md px-3 py-1" onClick={() => asked.settle(null)}>{t("common.cancel")}</button>
            <button type="submit" className="rounded-md bg-[var(--logo-accent)] px-3 py-1 text-white disabled:opacity-50"
              disabled={typed.trim() === ""}>{t("pathPrompt.ok")}</button>
          </div>
        </form>
      </div>
    </div>
  );
}

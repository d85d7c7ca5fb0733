// The Logins tab's right pane while an import is open.
import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { BUTTON, ERROR_BOX, PRIMARY, messageText } from "../messages";
import { fileName, importButton, importWording } from "../rules";
import type { Importer } from "./importer";

const SPINNER = <span aria-hidden className="mr-1 inline-block animate-spin">◌</span>;

export function ImportPanel({ importer }: { importer: Importer }) {
  const { t } = useTranslation();
  const state = useSyncExternalStore(importer.watch, importer.snapshot, importer.snapshot);
  const wording = state.report ? importWording(state.report) : null;
  const button = importButton(state.report, state.busy);
  return (
    <section aria-label={t("passwords.import.title")} className="flex max-w-xl flex-col gap-3 text-sm">
      <h3 className="text-xl font-semibold">{t("passwords.import.title")}</h3>
      <p>{t("passwords.import.hint")}</p>
      <p className="rounded-lg border border-amber-300 bg-amber-50 px-3 py-2 text-amber-900">{t("passwords.import.plaintextWarning")}</p>
      <div className="flex items-center gap-2">
        <button className={BUTTON} disabled={state.busy} onClick={() => void importer.choose(t("passwords.import.pick"))}>
          {state.busy && SPINNER}
          {t("passwords.import.pick")}
        </button>
        {state.path !== null && <span className="truncate font-mono" title={state.path}>{fileName(state.path)}</span>}
      </div>
      {state.error && <p role="alert" className={ERROR_BOX}>{state.error}</p>}
      {wording && (
        <div role="status" className="flex flex-col gap-2 rounded-lg border p-3">
          <p>{messageText(t, wording.preview)}</p>
          {wording.lookalikes && <p>{messageText(t, wording.lookalikes)}</p>}
          {wording.failed && (
            <>
              <p>{messageText(t, wording.failed)}</p>
              <ul className="max-h-[8rem] overflow-y-auto font-mono text-xs">
                {wording.failedRows.map((row, index) => (
                  <li key={index}>{`${messageText(t, row.line)}: ${row.reason}`}</li>
                ))}
              </ul>
            </>
          )}
          {wording.kept && <p>{messageText(t, wording.kept)}</p>}
          {wording.offerDelete && (
            <label className="flex items-center gap-2">
              <input type="checkbox" checked={state.deleteTicked} onChange={(event) => importer.tickDelete(event.target.checked)} />
              {t("passwords.import.deleteAfter")}
            </label>
          )}
          {wording.offerDelete && state.deleteTicked && (
            <p className="text-xs text-[var(--fg-secondary)]">{t("passwords.import.deleteAfterHint")}</p>
          )}
        </div>
      )}
      <div className="flex justify-end gap-2">
        <button className={BUTTON} disabled={state.busy} onClick={() => importer.close()}>{t("passwords.import.cancel")}</button>
        <button className={PRIMARY} disabled={button.disabled} onClick={() => void importer.run()}>
          {t("passwords.import.run", { count: button.count })}
        </button>
      </div>
    </section>
  );
}

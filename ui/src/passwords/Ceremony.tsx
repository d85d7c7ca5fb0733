// The one time the new vault's Recovery Key is shown: the words, four of them
// typed back, Touch ID where it could be enrolled, and the browser step last.
import { useId, type FormEvent } from "react";
import { ExtensionPanel } from "./ExtensionPanel";
import { useTranslation } from "react-i18next";
import { kitCard, numberedWords } from "./rules";
import { BUTTON, ERROR_BOX, FIELD, PRIMARY, messageText } from "./messages";
import type { CeremonyState, PasswordsSession } from "./session";

export function Ceremony({ ceremony, session }: { ceremony: CeremonyState; session: PasswordsSession }) {
  const { t } = useTranslation();
  const ids = useId();
  const card = kitCard(ceremony.step);
  const confirm = (event: FormEvent) => {
    event.preventDefault();
    session.confirmWords();
  };
  return (
    <section aria-labelledby={`${ids}-title`} className="mx-auto w-[36rem] max-w-full rounded-xl border p-6">
      <p aria-hidden className="text-2xl">{card.icon === "fingerprint" ? "☝" : "🔑"}</p>
      <h2 id={`${ids}-title`} className="text-xl font-semibold">{t(card.title)}</h2>
      <p className="mt-1 text-sm text-[var(--fg-secondary)]">{t(card.lede)}</p>
      {ceremony.step === "show" && (
        <div className="mt-4 flex flex-col gap-3">
          <ol aria-label={t("passwords.kit.words")} className="grid grid-cols-2 gap-x-6 gap-y-1 font-mono text-sm lg:grid-cols-3">
            {numberedWords(ceremony.key).map(({ number, word }) => (
              <li key={number}><span className="mr-2 text-[var(--fg-secondary)]">{number}.</span>{word}</li>
            ))}
          </ol>
          <p className="text-sm text-amber-700">{t("passwords.kit.warning")}</p>
          <div className="flex gap-2">
            <button className={BUTTON} onClick={() => session.copyRecoveryKey()}>
              {ceremony.copied ? `✓ ${t("passwords.kit.copied")}` : t("passwords.kit.copy")}
            </button>
            <button className={PRIMARY} onClick={() => session.writtenDown()}>{t("passwords.kit.written")}</button>
          </div>
        </div>
      )}
      {ceremony.step === "confirm" && (
        <form onSubmit={confirm} className="mt-4 flex flex-col gap-3">
          <p className="text-sm">{t("passwords.kit.confirmHint")}</p>
          {ceremony.positions.map((position, index) => (
            <label key={position} className="flex flex-col gap-1 text-sm">
              {t("passwords.kit.word", { n: position + 1 })}
              <input className={FIELD} autoComplete="off" spellCheck={false} autoCapitalize="off" autoFocus={index === 0}
                value={ceremony.typed[index] ?? ""} onChange={(event) => session.typeWord(index, event.target.value)} />
            </label>
          ))}
          {ceremony.error && <p role="alert" className={ERROR_BOX}>{messageText(t, ceremony.error)}</p>}
          <div className="flex gap-2">
            <button type="button" className={BUTTON} onClick={() => session.showAgain()}>{t("passwords.kit.showAgain")}</button>
            <button type="submit" className={PRIMARY}>{t("passwords.kit.confirm")}</button>
          </div>
        </form>
      )}
      {ceremony.step === "touchId" && (
        <div className="mt-4 flex flex-col gap-3">
          <p className="text-sm">{t("passwords.kit.touchIdHint")}</p>
          {ceremony.error && <p role="alert" className={ERROR_BOX}>{messageText(t, ceremony.error)}</p>}
          <div className="flex gap-2">
            <button className={BUTTON} onClick={() => session.skipTouchId()}>{t("passwords.kit.touchIdSkip")}</button>
            <button className={PRIMARY} disabled={ceremony.busy} onClick={() => void session.enableTouchId()}>
              {ceremony.busy && <span aria-hidden className="mr-1 inline-block animate-spin">◌</span>}
              {t("passwords.kit.touchIdEnable")}
            </button>
          </div>
        </div>
      )}
      {ceremony.step === "browser" && (
        <div className="mt-4">
          <ExtensionPanel copyText={(text) => session.copyText(text)} />
        </div>
      )}
      {ceremony.step === "browser" && (
        <div className="mt-4 flex gap-2">
          <button className={BUTTON} onClick={() => void session.finishGate()}>{t("passwords.kit.browserLater")}</button>
          <button className={PRIMARY} onClick={() => void session.finishGate()}>{t("passwords.kit.browserDone")}</button>
        </div>
      )}
    </section>
  );
}

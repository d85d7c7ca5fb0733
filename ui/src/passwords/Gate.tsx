// The card that creates, unlocks, sets up or resets the vault; after creation
// it holds the Recovery Key ceremony until the key is confirmed.
import { useId, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { Ceremony } from "./Ceremony";
import { biometricReady, canSubmitGate, gateLayout, gateSwitch } from "./rules";
import { ERROR_BOX, FIELD, PRIMARY, messageText } from "./messages";
import type { PasswordsSession, PasswordsState } from "./session";

export function Gate({ state, session }: { state: PasswordsState; session: PasswordsSession }) {
  const { t } = useTranslation();
  const ids = useId();
  if (state.ceremony) return <Ceremony ceremony={state.ceremony} session={session} />;
  const { mode, fields, busy, error, biometric } = state.gate;
  const layout = gateLayout(mode);
  const switchTo = gateSwitch(mode, state.status?.initialized === true);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void session.submitGate();
  };
  return (
    <section aria-labelledby={`${ids}-title`} className="mx-auto w-[28rem] max-w-full rounded-xl border p-6">
      <h2 id={`${ids}-title`} className="text-xl font-semibold">{t(layout.title)}</h2>
      <p className="mt-1 text-sm text-[var(--fg-secondary)]">{t(layout.lede)}</p>
      <form onSubmit={submit} className="mt-4 flex flex-col gap-3">
        {layout.recoveryKey && (
          <label className="flex flex-col gap-1 text-sm">
            {t("passwords.unlock.recoveryKey")}
            <textarea rows={3} className={FIELD} spellCheck={false} autoComplete="off" autoCapitalize="off"
              placeholder={t("passwords.unlock.recoveryKeyHint")} value={fields.recoveryKey}
              onChange={(event) => session.typeGate({ recoveryKey: event.target.value })} />
          </label>
        )}
        <label className="flex flex-col gap-1 text-sm">
          {t("passwords.unlock.masterPassword")}
          <input key={mode} type="password" autoFocus autoComplete={layout.autoComplete} className={FIELD}
            value={fields.password} onChange={(event) => session.typeGate({ password: event.target.value })} />
        </label>
        {layout.confirm && (
          <label className="flex flex-col gap-1 text-sm">
            {t("passwords.unlock.confirm")}
            <input type="password" autoComplete="new-password" className={FIELD} value={fields.confirm}
              onChange={(event) => session.typeGate({ confirm: event.target.value })} />
          </label>
        )}
        {error && <p role="alert" className={ERROR_BOX}>{messageText(t, error)}</p>}
        <div className="flex items-center gap-2">
          <button type="submit" className={`${PRIMARY} flex-1`} disabled={!canSubmitGate(fields.password, busy)}>
            {busy && <span aria-hidden className="mr-1 inline-block animate-spin">◌</span>}
            {t(layout.action)}
          </button>
          {mode === "unlock" && biometricReady(biometric) && (
            <button type="button" className="rounded-lg border px-2 py-1" title={t("passwords.unlock.touchId")}
              aria-label={t("passwords.unlock.touchId")} disabled={busy} onClick={() => void session.unlockWithTouchId()}>
              <span aria-hidden>☝</span>
            </button>
          )}
        </div>
      </form>
      {switchTo && (
        <p className="mt-4 border-t pt-3 text-sm">
          <button className="text-sky-600 hover:underline" onClick={() => session.setMode(switchTo.to, switchTo.clearsError)}>
            {t(switchTo.key)}
          </button>
        </p>
      )}
    </section>
  );
}

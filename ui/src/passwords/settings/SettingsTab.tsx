// The Vault tab: lock now, the idle time, Touch ID, the Recovery Key, the
// browser extension, the master-password change and the self-check.
import { useEffect, useState, useSyncExternalStore, type FormEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ConfirmDialog } from "../ConfirmDialog";
import { ExtensionPanel } from "../ExtensionPanel";
import { BUTTON, ERROR_BOX, FIELD, PRIMARY, messageText } from "../messages";
import {
  AUTO_LOCK_CHOICES, autoLockMinutes, canChangePassword, canRevealRecoveryKey, checkMark, enrolledUntil, numberedWords, touchIdCard,
} from "../rules";
import { pageStorage } from "../../pageStorage";
import type { PasswordsSession } from "../session";
import { SettingsStore, type SettingsState } from "./store";

const SPINNER = <span aria-hidden className="mr-1 inline-block animate-spin">◌</span>;

export function SettingsTab({ session }: { session: PasswordsSession }) {
  const [store, setStore] = useState<SettingsStore>();
  useEffect(() => {
    const owned = new SettingsStore({ session, storage: pageStorage(), lockedNow: () => void session.readStatus() });
    setStore(owned);
    void owned.readBiometric();
    return () => owned.close();
  }, [session]);
  return store ? <SettingsPane store={store} session={session} /> : null;
}

function Card({ icon, title, hint, children }: { icon: string; title: string; hint?: string; children?: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-2 rounded-xl border p-4">
      <h4 className="flex items-center gap-2 font-semibold"><span aria-hidden>{icon}</span>{title}</h4>
      {hint && <p className="text-[var(--fg-secondary)]">{hint}</p>}
      {children}
    </section>
  );
}

export function SettingsPane({ store, session }: { store: SettingsStore; session: PasswordsSession }) {
  const { t } = useTranslation();
  const state = useSyncExternalStore(store.watch, store.snapshot, store.snapshot);
  return (
    <div className="flex max-w-3xl flex-col gap-4 text-sm">
      <header className="flex items-center gap-3">
        <h3 className="flex-1 text-xl font-semibold">{t("passwords.settings.title")}</h3>
        <button className={BUTTON} disabled={state.running === "lock"} onClick={() => void store.lock()}>
          <span aria-hidden className="mr-1">🔒</span>{t("passwords.settings.lockNow")}
        </button>
      </header>
      {state.success && <p role="status" className="rounded-lg border border-green-300 bg-green-50 px-3 py-2 text-green-800">{messageText(t, state.success)}</p>}
      {state.error && <p role="alert" className={ERROR_BOX}>{messageText(t, state.error)}</p>}
      <Card icon="⏱" title={t("passwords.settings.autoLock")} hint={t("passwords.settings.autoLockHint")}>
        <div className="flex flex-wrap gap-2">
          {AUTO_LOCK_CHOICES.map((secs) => (
            <button key={secs} aria-pressed={state.autoLockSecs === secs} disabled={state.running === "autolock"}
              className={`${BUTTON} ${state.autoLockSecs === secs ? "bg-[var(--bg-secondary)] font-medium" : ""}`}
              onClick={() => void store.chooseAutoLock(secs)}>
              {t("passwords.settings.minutes", { count: autoLockMinutes(secs) })}
            </button>
          ))}
        </div>
      </Card>
      <TouchId state={state} store={store} />
      <RecoveryKey state={state} store={store} />
      <Card icon="🌐" title={t("passwords.browser.title")} hint={t("passwords.browser.settingsHint")}>
        <ExtensionPanel copyText={(text) => session.copyText(text)} />
      </Card>
      <ChangePassword state={state} store={store} />
      <Card icon="🛡" title={t("passwords.settings.verify")} hint={t("passwords.settings.verifyHint")}>
        <button className={`${BUTTON} self-start`} disabled={state.running === "verify"} onClick={() => void store.verify()}>
          {state.running === "verify" && SPINNER}{t("passwords.settings.verifyRun")}
        </button>
        {state.checks && (
          <ul className="flex flex-col gap-1">
            {state.checks.map((check, index) => (
              <li key={index} className="flex items-baseline gap-2">
                <span className={check.ok ? "text-green-600" : "text-red-600"}>{checkMark(check.ok)}</span>
                <span>{check.name}</span>
                <span className="text-xs text-[var(--fg-secondary)]">{check.detail}</span>
              </li>
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}

function TouchId({ state, store }: { state: SettingsState; store: SettingsStore }) {
  const { t } = useTranslation();
  const card = touchIdCard(state.biometric);
  return (
    <Card icon="☝" title={t("passwords.settings.touchId")} hint={card === "enrollable" ? t("passwords.settings.touchIdHint") : undefined}>
      {card === "enrolled" && (
        <>
          <p>{t("passwords.settings.touchIdEnrolled", { until: enrolledUntil(state.biometric, (ms) => new Date(ms).toLocaleDateString()) })}</p>
          <button className={`${BUTTON} self-start`} disabled={state.running === "bio"} onClick={() => void store.disenrollTouchId()}>
            {t("passwords.settings.touchIdDisenroll")}
          </button>
        </>
      )}
      {card === "enrollable" && (
        <button className={`${PRIMARY} self-start`} disabled={state.running === "bio"} onClick={() => void store.enrollTouchId()}>
          {state.running === "bio" && SPINNER}{t("passwords.settings.touchIdEnroll")}
        </button>
      )}
      {card === "unsupported" && <p className="text-[var(--fg-secondary)]">{t("passwords.settings.touchIdUnsupported")}</p>}
    </Card>
  );
}

function RecoveryKey({ state, store }: { state: SettingsState; store: SettingsStore }) {
  const { t } = useTranslation();
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void store.revealWithPassword();
  };
  return (
    <Card icon="🔑" title={t("passwords.settings.recoveryKey")} hint={t("passwords.settings.recoveryKeyHint")}>
      {state.recoveryKey === null && !state.passwordFormOpen && (
        <button className={`${BUTTON} self-start`} onClick={() => store.askReveal()}>{t("passwords.settings.recoveryKeyReveal")}</button>
      )}
      {state.confirmingReveal && (
        <ConfirmDialog title={t("passwords.settings.recoveryKeyReveal")} message={t("passwords.settings.recoveryKeyWarning")}
          confirmLabel={t("passwords.detail.reveal")} confirmTone="accent"
          onConfirm={() => void store.confirmReveal()} onCancel={() => store.cancelReveal()} />
      )}
      {state.passwordFormOpen && (
        <form onSubmit={submit} className="flex items-center gap-2">
          <input type="password" autoFocus autoComplete="current-password" className={FIELD}
            placeholder={t("passwords.unlock.masterPassword")} aria-label={t("passwords.unlock.masterPassword")}
            value={state.keyPassword} onChange={(event) => store.typeKeyPassword(event.target.value)} />
          <button type="submit" className={PRIMARY} disabled={!canRevealRecoveryKey(state.keyPassword, state.running)}>
            {t("passwords.detail.reveal")}
          </button>
          <button type="button" className={BUTTON} onClick={() => store.closeKeyForm()}>{t("common.cancel")}</button>
        </form>
      )}
      {state.recoveryKey !== null && (
        <>
          <ol aria-label={t("passwords.settings.recoveryKey")} className="grid grid-cols-3 gap-1 font-mono lg:grid-cols-4">
            {numberedWords(state.recoveryKey).map(({ number, word }) => <li key={number}>{`${number}. ${word}`}</li>)}
          </ol>
          <div className="flex gap-2">
            <button className={BUTTON} onClick={() => void store.copyKey()}>{t("passwords.settings.copy")}</button>
            <button className={BUTTON} onClick={() => store.hideKey()}>{t("passwords.detail.hide")}</button>
          </div>
        </>
      )}
    </Card>
  );
}

function ChangePassword({ state, store }: { state: SettingsState; store: SettingsStore }) {
  const { t } = useTranslation();
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void store.changePassword();
  };
  const field = (key: "current" | "next" | "confirm", placeholder: string) => (
    <input type="password" className={FIELD} placeholder={placeholder} aria-label={placeholder}
      autoComplete={key === "current" ? "current-password" : "new-password"}
      value={state.change[key]} onChange={(event) => store.typeChange({ [key]: event.target.value })} />
  );
  return (
    <Card icon="🔒" title={t("passwords.settings.changePassword")} hint={t("passwords.settings.changePasswordHint")}>
      <form onSubmit={submit} className="flex flex-col gap-2">
        <div className="flex gap-2">
          {field("current", t("passwords.settings.current"))}
          {field("next", t("passwords.settings.new"))}
          {field("confirm", t("passwords.unlock.confirm"))}
        </div>
        <button type="submit" className={`${PRIMARY} self-start`}
          disabled={!canChangePassword(state.change, state.running)}>
          {t("passwords.settings.changePassword")}
        </button>
      </form>
    </Card>
  );
}

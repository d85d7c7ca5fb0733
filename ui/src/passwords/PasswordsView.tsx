// The window onto the application's one vault. Always mounted, so its event
// listeners and upkeep timers live as long as the page; each showing reads the
// status again. The unlocked subtree reaches the session through context.
import { createContext, useContext, useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { invoke, shell } from "../bridge";
import { Gate } from "./Gate";
import { HealthTab } from "./HealthTab";
import { Importer } from "./logins/importer";
import { LoginsPane } from "./logins/LoginsTab";
import { LoginsStore } from "./logins/store";
import { ERROR_BOX, messageText } from "./messages";
import { PASSWORDS_TABS, viewState } from "./rules";
import { PasswordsSession, type PasswordsState } from "./session";
import { SettingsTab } from "./settings/SettingsTab";
import { StepUpPrompt } from "./StepUpPrompt";
import { extensionClient } from "./vaultClient";

const SessionContext = createContext<PasswordsSession | null>(null);

// The client, the guarded call, the expiry timer and the clipboard rule for the tabs.
export function usePasswordsSession(): PasswordsSession {
  const session = useContext(SessionContext);
  if (!session) throw new Error("usePasswordsSession outside the passwords view");
  return session;
}

const TAB_ICONS = { key: "🔑", checklist: "☑", gear: "⚙" } as const;

export function PasswordsView({ active }: { active: boolean }) {
  const [session, setSession] = useState<PasswordsSession>();
  useEffect(() => {
    const owned = new PasswordsSession({ invoke });
    setSession(owned);
    return () => owned.close();
  }, []);
  useEffect(() => {
    if (active) session?.shown();
  }, [session, active]);
  return session ? <Passwords session={session} /> : null;
}

function Passwords({ session }: { session: PasswordsSession }) {
  const { t } = useTranslation();
  const state = useSyncExternalStore(session.watch, session.snapshot);
  switch (viewState(state.status)) {
    case "loading":
      return state.error ? <p role="alert" className={ERROR_BOX}>{state.error}</p> : <p>{t("common.loading")}</p>;
    case "unavailable":
      return (
        <section role="alert" className="mx-auto max-w-xl rounded-xl border border-red-300 bg-red-50 p-5 text-red-800">
          <h2 className="font-semibold">{t("passwords.unavailable.title")}</h2>
          <p className="mt-2 font-mono text-sm">{state.status?.unavailable}</p>
          <p className="mt-2 text-sm">{t("passwords.unavailable.hint")}</p>
        </section>
      );
    case "locked":
      return (
        <div className="flex flex-col gap-4">
          {state.notice && (
            <p role="status" className="mx-auto rounded-lg bg-[var(--bg-secondary)] px-3 py-2 text-sm">
              {messageText(t, state.notice)}
            </p>
          )}
          <Gate state={state} session={session} />
        </div>
      );
    case "unlocked":
      return (
        <SessionContext.Provider value={session}>
          <Unlocked state={state} session={session} />
        </SessionContext.Provider>
      );
  }
}

// The list and its selection outlive a change of tab: the Health tab links into them.
function useLogins(session: PasswordsSession, listStamp: number) {
  const [tab, setTab] = useState<{ logins: LoginsStore; importer: Importer }>();
  useEffect(() => {
    const logins = new LoginsStore(session, extensionClient(invoke));
    const importer = new Importer({
      client: session.client,
      pickFile: (options) => shell.open(options),
      imported: (count) => {
        session.announce({ key: "passwords.import.done", values: { count } });
        void logins.loadList();
      },
    });
    setTab({ logins, importer });
    return () => logins.close();
  }, [session]);
  useEffect(() => {
    void tab?.logins.loadList();
  }, [tab, listStamp]);
  return tab;
}

function Unlocked({ state, session }: { state: PasswordsState; session: PasswordsSession }) {
  const { t } = useTranslation();
  const logins = useLogins(session, state.listStamp);
  return (
    <div className="flex flex-col gap-3" onPointerDown={() => session.activity()} onKeyDown={() => session.activity()}>
      <header className="flex items-center gap-3 border-b pb-2">
        <span aria-hidden>🛡</span>
        <h2 className="text-[24px] font-semibold">{t("nav.passwords")}</h2>
        <div role="tablist" className="flex gap-1">
          {PASSWORDS_TABS.map((tab) => (
            <button key={tab.id} role="tab" aria-selected={state.tab === tab.id}
              className={`rounded-lg px-3 py-1 text-sm ${state.tab === tab.id ? "bg-[var(--bg-secondary)] font-medium" : ""}`}
              onClick={() => session.chooseTab(tab.id)}>
              <span aria-hidden className="mr-1">{TAB_ICONS[tab.icon]}</span>{t(tab.key)}
            </button>
          ))}
        </div>
        <span className="flex-1" />
        {state.notice && (
          <p role="status" className="max-w-md truncate text-sm text-[var(--fg-secondary)]">
            <button title={t("common.close")} onClick={() => session.clearNotice()}>{messageText(t, state.notice)}</button>
          </p>
        )}
        <button className="rounded-lg border px-3 py-1 text-sm" onClick={() => void session.lockNow()}>
          {t("passwords.lockNow")}
        </button>
      </header>
      {state.error && <p role="alert" className={ERROR_BOX}>{state.error}</p>}
      <div role="tabpanel" aria-label={t(PASSWORDS_TABS.find((tab) => tab.id === state.tab)?.key ?? "")}>
        {logins && state.tab === "entries" && <LoginsPane store={logins.logins} importer={logins.importer} />}
        {logins && state.tab === "audit" && <HealthTab session={session} logins={logins.logins} />}
        {state.tab === "settings" && <SettingsTab session={session} />}
      </div>
      <StepUpPrompt prompt={state.stepUp} controls={session.stepUp} />
    </div>
  );
}

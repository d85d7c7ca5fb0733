// The settings view: this device's name and Velk ID, updates, the account
// copy, the account deletion and the crash reports. It stays mounted; its
// store reads once when made and checks for updates only while shown.
import { useEffect, useId, useState, useSyncExternalStore, type FormEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { invoke, shell } from "../bridge";
import { Icon, type IconName } from "../box/Icon";
import { BUTTON, ERROR_BOX, FIELD, PRIMARY, messageText } from "../passwords/messages";
import { IDENTITY_LOAD_FAILED, canSaveName, deletionButton, fileNameOf, localWhen, updateLine } from "./rules";
import { SettingsStore, type DeletionState, type SettingsState } from "./store";

const SPINNER = <span aria-hidden className="inline-block animate-spin">◌</span>;
const ERROR_LINE = "text-red-600";
const QUIET_LINE = "text-[var(--fg-secondary)]";

export function SettingsView({ active }: { active: boolean }) {
  const [store, setStore] = useState<SettingsStore>();
  useEffect(() => {
    const owned = new SettingsStore({ invoke, updater: shell });
    setStore(owned);
    void owned.open();
    return () => owned.close();
  }, []);
  useEffect(() => store?.setActive(active), [store, active]);
  return store ? <SettingsPane store={store} /> : null;
}

function Section({ icon, title, children }: { icon: IconName; title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-3 rounded-xl border p-4">
      <h3 className="flex items-center gap-2 text-base font-semibold"><Icon name={icon} />{title}</h3>
      {children}
    </section>
  );
}

export function SettingsPane({ store }: { store: SettingsStore }) {
  const { t } = useTranslation();
  const state = useSyncExternalStore(store.watch, store.snapshot, store.snapshot);
  return (
    <div className="flex max-w-3xl flex-col gap-5 text-sm">
      <header>
        <h2 className="text-[24px] font-semibold">{t("settings.title")}</h2>
        <p className={QUIET_LINE}>{t("settings.intro")}</p>
      </header>
      <Section icon="shield" title={t("settings.name")}><Identity state={state} store={store} /></Section>
      <Section icon="refresh" title={t("settings.update.title")}><Updates state={state} store={store} /></Section>
      <Section icon="download" title={t("settings.accountCopy.title")}><AccountCopy state={state} store={store} /></Section>
      {state.deletion && (
        <Section icon="user-x" title={t("settings.delete.title")}><Deletion deletion={state.deletion} store={store} /></Section>
      )}
      <Section icon="bug" title={t("settings.crash.title")}><CrashReports state={state} store={store} /></Section>
    </div>
  );
}

interface SectionProps {
  state: SettingsState;
  store: SettingsStore;
}

function Identity({ state, store }: SectionProps) {
  const { t } = useTranslation();
  const field = useId();
  if (state.loadingIdentity) return <p role="status" aria-label={t("common.loading")} className="py-4 text-center">{SPINNER}</p>;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void store.saveName();
  };
  return (
    <>
      <form onSubmit={submit} className="flex items-center gap-2">
        <label htmlFor={field} className="sr-only">{t("settings.name")}</label>
        <span className="relative flex-1">
          <Icon name="pencil" className="absolute left-2 top-1/2 -translate-y-1/2 text-[var(--fg-secondary)]" />
          <input id={field} className={`${FIELD} pl-8`} value={state.name} onChange={(event) => store.typeName(event.target.value)} />
        </span>
        <button type="submit" className={`${PRIMARY} flex items-center gap-1`}
          disabled={!canSaveName(state.name, state.identity, state.saving)}>
          {state.saving ? SPINNER : <Icon name="check-circle" />}{t("settings.saveName")}
        </button>
      </form>
      {state.identityFailed && <p role="alert" className={ERROR_LINE}>{IDENTITY_LOAD_FAILED}</p>}
      {state.nameStatus && (
        <p role={state.nameStatus.tone === "error" ? "alert" : "status"} className={state.nameStatus.tone === "error" ? ERROR_LINE : QUIET_LINE}>
          {state.nameStatus.text}
        </p>
      )}
      <div className="flex flex-col gap-1 rounded-lg bg-[var(--bg-secondary)] p-3">
        <h4 className="text-sm font-semibold tracking-widest text-[var(--fg-secondary)] [font-variant-caps:all-small-caps]">{t("settings.velkId")}</h4>
        <p data-fingerprint className="break-all font-mono">{state.identity?.fingerprint || "…"}</p>
        <p className={QUIET_LINE}>{t("settings.velkIdWhy")}</p>
      </div>
    </>
  );
}

function Updates({ state, store }: SectionProps) {
  const { t } = useTranslation();
  const update = state.update;
  return (
    <>
      {state.version && <p className="font-medium">{t("settings.update.running", { version: state.version })}</p>}
      <p className={QUIET_LINE}>{t("settings.update.why")}</p>
      <p role="status">{update.kind === "checking" || update.kind === "installing" ? <>{SPINNER} </> : null}{messageText(t, updateLine(update))}</p>
      {update.kind === "ready" && (
        <>
          {update.notes && <p data-notes className="whitespace-pre-wrap rounded-lg bg-[var(--bg-secondary)] p-3">{update.notes}</p>}
          <button className={`${PRIMARY} self-start`} onClick={() => void store.install()}>{t("settings.update.install")}</button>
        </>
      )}
    </>
  );
}

function AccountCopy({ state, store }: SectionProps) {
  const { t } = useTranslation();
  const copy = state.copy;
  return (
    <>
      <p className={QUIET_LINE}>{t("settings.accountCopy.why")}</p>
      <button className={`${BUTTON} self-start`} disabled={copy.running} onClick={() => void store.makeCopy()}>
        {t(copy.running ? "settings.accountCopy.making" : "settings.accountCopy.make")}
      </button>
      {copy.path !== null && (
        <p role="status">
          {copy.folder === null ? t("settings.accountCopy.saved") : t("settings.accountCopy.savedInto", { folder: copy.folder })}{" "}
          <button className="text-[var(--logo-accent)] hover:underline" onClick={() => store.showInFileManager(copy.path!)}>
            {fileNameOf(copy.path)}
          </button>
        </p>
      )}
      {copy.error !== null && <p role="alert" className={ERROR_BOX}>{t("settings.accountCopy.failed", { why: copy.error })}</p>}
    </>
  );
}

function Deletion({ deletion, store }: { deletion: DeletionState; store: SettingsStore }) {
  const { t } = useTranslation();
  const button = deletionButton(deletion.number, deletion.armed, deletion.busy);
  const field = (label: string, value: string, type: "text" | "password", onChange: (value: string) => void) => (
    <input type={type} className={FIELD} placeholder={label} aria-label={label} value={value}
      autoComplete={type === "password" ? "current-password" : "tel"} onChange={(event) => onChange(event.target.value)} />
  );
  return (
    <>
      <p className="font-medium">{t("settings.delete.notSignOut")}</p>
      <ul className="list-disc pl-5">
        <li>{t("settings.delete.closes")}</li>
        <li>{t("settings.delete.erases")}</li>
        <li>{t("settings.delete.stays")}</li>
      </ul>
      <p className={QUIET_LINE}>{t("settings.delete.copyFirst")}</p>
      <button className={`${BUTTON} self-start`} disabled={deletion.busy} onClick={() => void store.copyBeforeDeletion()}>
        {t("settings.delete.copy")}
      </button>
      <div className="flex gap-2">
        {field(t("settings.delete.number"), deletion.number, "text", (number) => store.typeNumber(number))}
        {field(t("settings.delete.password"), deletion.password, "password", (password) => store.typePassword(password))}
      </div>
      <button data-delete-account className="self-start rounded-lg bg-[#dc2626] px-3 py-1 text-sm text-white disabled:opacity-50"
        disabled={button.disabled} onClick={() => void store.pressDelete()}>
        {t(button.label)}
      </button>
      {deletion.status && <p role="status">{messageText(t, deletion.status)}</p>}
    </>
  );
}

function CrashReports({ state, store }: SectionProps) {
  const { t, i18n } = useTranslation();
  const crash = state.crash;
  const busy = crash.running !== null;
  return (
    <>
      <p className={QUIET_LINE}>{t("settings.crash.why")}</p>
      {crash.reports.length === 0 && <p>{t("settings.crash.none")}</p>}
      <ul className="flex flex-col gap-3">
        {crash.reports.map((report) => (
          <li key={report.file} data-crash={report.file} className="flex flex-col gap-2">
            <p>{t("settings.crash.when", { when: localWhen(report.at_ms, i18n.language) })}</p>
            <details>
              <summary className="cursor-pointer">{t("settings.crash.show")}</summary>
              <pre className="max-h-[16rem] overflow-auto whitespace-pre-wrap rounded-lg bg-[var(--bg-secondary)] p-2 font-mono text-xs">
                {report.text}
              </pre>
            </details>
            <div className="flex gap-2">
              <button className={PRIMARY} disabled={busy} onClick={() => void store.sendReport(report.file)}>
                {t("settings.crash.send")}
              </button>
              <button className={BUTTON} disabled={busy} onClick={() => void store.setAside(report.file)}>
                {t("settings.crash.aside")}
              </button>
            </div>
          </li>
        ))}
      </ul>
      {crash.status && <p role="status">{messageText(t, crash.status)}</p>}
    </>
  );
}

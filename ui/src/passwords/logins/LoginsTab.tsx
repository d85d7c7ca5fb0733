// The Logins tab: the searchable list beside the import panel, the add/edit
// form or the selected login's detail. The data lives in the stores; this only
// draws it.
import { useId, useSyncExternalStore, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { BUTTON, ERROR_BOX, FIELD, PRIMARY } from "../messages";
import {
  COPY_CODE_TOOLTIP, GENERATOR_LENGTH_HINTS, HIDDEN_CODE, MASKED_PASSWORD, canSaveLogin, filterLogins, formTitleKey,
  historyReasonKey, hostOfAddress, listEmptyKey, loginSubline, rightPane, shownUsername, sortLogins, totpDisplay,
  type GeneratorKind, type LoginForm,
} from "../rules";
import { Icon } from "../../box/Icon";
import { ConfirmDialog } from "../ConfirmDialog";
import { ImportPanel } from "./ImportPanel";
import type { Importer } from "./importer";
import { type CopyTarget, type FormState, type LoginsState, type LoginsStore } from "./store";

// Drawn from the stores alone, so the markup can be checked without a vault.
export function LoginsPane({ store, importer }: { store: LoginsStore; importer: Importer }) {
  const state = useSyncExternalStore(store.watch, store.snapshot, store.snapshot);
  const importing = useSyncExternalStore(importer.watch, importer.snapshot, importer.snapshot);
  const pane = rightPane(importing.open, state.form !== null, state.selectedId);
  return (
    <div className="flex gap-4">
      <LoginList state={state} store={store} importer={importer} />
      <div className="min-w-0 flex-1">
        {pane === "import" && <ImportPanel importer={importer} />}
        {pane === "form" && state.form && <LoginFormPane form={state.form} store={store} />}
        {pane === "detail" && <Detail state={state} store={store} />}
        {pane === "pickOne" && <PickOne />}
      </div>
    </div>
  );
}

function PickOne() {
  const { t } = useTranslation();
  return <p className="text-[var(--fg-secondary)]">{t("passwords.detail.pickOne")}</p>;
}

function LoginList({ state, store, importer }: { state: LoginsState; store: LoginsStore; importer: Importer }) {
  const { t, i18n } = useTranslation();
  const shown = filterLogins(sortLogins(state.logins, i18n.language), state.query);
  return (
    <aside className="flex w-[20rem] shrink-0 flex-col gap-2">
      <div className="flex gap-2">
        <button className={PRIMARY} onClick={() => { importer.close(); store.openNew(); }}>{t("passwords.list.new")}</button>
        <button className={BUTTON} onClick={() => importer.open()}>{t("passwords.list.import")}</button>
      </div>
      <label className="text-sm">
        <span className="sr-only">{t("passwords.list.search")}</span>
        <input type="search" className={FIELD} placeholder={t("passwords.list.search")} value={state.query}
          onChange={(event) => store.search(event.target.value)} />
      </label>
      {shown.length === 0 ? (
        <p className="text-sm text-[var(--fg-secondary)]">{t(listEmptyKey(state.logins.length))}</p>
      ) : (
        <ul className="flex flex-col">
          {shown.map((login) => (
            <li key={login.id}>
              <button aria-label={login.name} aria-current={state.selectedId === login.id}
                className={`w-full rounded-lg px-2 py-1 text-left ${state.selectedId === login.id ? "bg-[var(--bg-secondary)]" : ""}`}
                onClick={() => { importer.close(); void store.select(login.id); }}>
                <span className="block truncate font-semibold">{login.name}</span>
                <span className="block truncate text-sm text-[var(--fg-secondary)]">{loginSubline(login)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      <p className="text-xs text-[var(--fg-secondary)]">{t("passwords.list.count", { count: state.logins.length })}</p>
    </aside>
  );
}

function CopyButton({ label, target, copied, onCopy }: { label: string; target: CopyTarget; copied: CopyTarget | null; onCopy: () => void }) {
  return (
    <button className={BUTTON} title={label} aria-label={label} onClick={onCopy}>
      <Icon name={copied === target ? "check" : "copy"} />
    </button>
  );
}

function Detail({ state, store }: { state: LoginsState; store: LoginsStore }) {
  const { t } = useTranslation();
  const ids = useId();
  const summary = state.logins.find((login) => login.id === state.selectedId);
  const { detail } = state;
  const name = summary?.name ?? "";
  return (
    <section aria-labelledby={`${ids}-name`} className="flex flex-col gap-3">
      <header className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <h3 id={`${ids}-name`} className="truncate text-xl font-semibold">{name}</h3>
          {detail && <p className="text-sm text-[var(--fg-secondary)]">{detail.username}</p>}
        </div>
        <button className={BUTTON} disabled={!detail} onClick={() => void store.openEdit()}>{t("common.edit")}</button>
        <button className={`${BUTTON} text-red-600`} onClick={() => store.askDelete()}>{t("common.delete")}</button>
      </header>
      {state.confirmingDelete && (
        <ConfirmDialog title={t("passwords.detail.deleteTitle")} message={t("passwords.detail.deleteMessage", { name })}
          confirmLabel={t("common.delete")} onConfirm={() => void store.confirmDelete()} onCancel={() => store.cancelDelete()} />
      )}
      {state.detailError && <p role="alert" className={ERROR_BOX}>{state.detailError}</p>}
      {detail && (
        <dl className="grid grid-cols-[8rem_1fr] items-center gap-x-3 gap-y-2 text-sm">
          <dt>{t("passwords.form.username")}</dt>
          <dd className="flex items-center gap-2">
            <span>{shownUsername(detail.username)}</span>
            {detail.username !== "" && (
              <CopyButton label={t("passwords.detail.copyUsername")} target="username" copied={state.copied}
                onCopy={() => void store.copyUsername()} />
            )}
          </dd>
          <dt>{t("passwords.form.password")}</dt>
          <dd className="flex items-center gap-2">
            <span className="font-mono">{state.password ?? MASKED_PASSWORD}</span>
            <EyeButton shown={state.password !== null} onToggle={() => void store.togglePassword()} />
            <CopyButton label={t("passwords.detail.copyPassword")} target="password" copied={state.copied}
              onCopy={() => void store.copyPassword()} />
          </dd>
          {detail.has_totp && (
            <>
              <dt>{t("passwords.detail.oneTimeCode")}</dt>
              <dd><Code state={state} store={store} /></dd>
            </>
          )}
          {detail.urls.length > 0 && (
            <>
              <dt>{t("passwords.form.urls")}</dt>
              <dd>
                <ul>
                  {detail.urls.map((url) => (
                    <li key={url} className="flex items-center gap-2">
                      <span>{hostOfAddress(url)}</span>
                      <button className={BUTTON} title={url} aria-label={url} onClick={() => store.openSite(url)}>
                        <span aria-hidden>↗</span>
                      </button>
                    </li>
                  ))}
                </ul>
              </dd>
            </>
          )}
          {detail.note !== null && (
            <>
              <dt>{t("passwords.form.note")}</dt>
              <dd className="whitespace-pre-wrap">{detail.note}</dd>
            </>
          )}
        </dl>
      )}
      {detail && <History state={state} store={store} />}
    </section>
  );
}

function EyeButton({ shown, onToggle }: { shown: boolean; onToggle: () => void }) {
  const { t } = useTranslation();
  const label = t(shown ? "passwords.detail.hide" : "passwords.detail.reveal");
  return (
    <button type="button" className={BUTTON} title={label} aria-label={label} onClick={onToggle}>
      <span aria-hidden>{shown ? "🙈" : "👁"}</span>
    </button>
  );
}

function Code({ state, store }: { state: LoginsState; store: LoginsStore }) {
  const { t } = useTranslation();
  const { code, error } = state.totp;
  if (error !== null) return <span className="text-xs text-red-600">{error}</span>;
  if (!code) {
    return (
      <span className="flex items-center gap-2">
        <span className="font-mono tracking-widest">{HIDDEN_CODE}</span>
        <button className={BUTTON} title={t("passwords.detail.showCode")} aria-label={t("passwords.detail.showCode")}
          onClick={() => void store.showCode()}>
          <span aria-hidden>👁</span>
        </button>
      </span>
    );
  }
  return (
    <span className="flex items-center gap-2">
      <span className="font-mono tracking-widest">{totpDisplay(code.code)}</span>
      <span className="text-xs text-[var(--fg-secondary)]">{t("passwords.detail.secondsLeft", { count: code.seconds_remaining })}</span>
      <CopyButton label={COPY_CODE_TOOLTIP} target="code" copied={state.copied} onCopy={() => void store.copyCode()} />
    </span>
  );
}

function History({ state, store }: { state: LoginsState; store: LoginsStore }) {
  const { t } = useTranslation();
  const { history } = state;
  return (
    <div className="flex flex-col gap-2">
      <button className={`${BUTTON} self-start`} aria-expanded={history !== null} onClick={() => void store.toggleHistory()}>
        {t("passwords.detail.history")}
      </button>
      {history && history.versions.length === 0 && (
        <p className="text-sm text-[var(--fg-secondary)]">{t("passwords.detail.noHistory")}</p>
      )}
      {history && history.versions.length > 0 && (
        <ul className="flex flex-col gap-1 text-sm">
          {history.versions.map((version) => (
            <li key={version.id} className="flex flex-wrap items-center gap-2">
              <span>{new Date(version.replaced_at * 1_000).toLocaleString()}</span>
              <span className="text-[var(--fg-secondary)]">{t(historyReasonKey(version.reason))}</span>
              {history.shown?.id === version.id && (
                <span className="font-mono">{`${history.shown.username} · ${history.shown.password}`}</span>
              )}
              <button className={BUTTON} onClick={() => void store.toggleVersion(version.id)}>
                {t(history.shown?.id === version.id ? "passwords.detail.hide" : "passwords.detail.reveal")}
              </button>
              <button className={BUTTON} onClick={() => void store.restore(version.id)}>{t("passwords.detail.restore")}</button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

const GENERATORS: readonly GeneratorKind[] = ["memorable", "passphrase", "random"];

function LoginFormPane({ form, store }: { form: FormState; store: LoginsStore }) {
  const { t } = useTranslation();
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void store.save();
  };
  const field = (key: keyof LoginForm) => ({
    value: form.fields[key],
    onChange: (event: { target: { value: string } }) => store.type({ [key]: event.target.value }),
  });
  return (
    <form onSubmit={submit} className="flex max-w-xl flex-col gap-3 text-sm">
      <h3 className="text-xl font-semibold">{t(formTitleKey(form.editingId === null))}</h3>
      <label className="flex flex-col gap-1">
        {t("passwords.form.name")}
        <input required autoFocus className={FIELD} {...field("name")} />
      </label>
      <label className="flex flex-col gap-1">
        {t("passwords.form.username")}
        <input autoComplete="off" className={FIELD} {...field("username")} />
      </label>
      <div className="flex flex-col gap-1">
        <label className="flex flex-col gap-1">
          {t("passwords.form.password")}
          <input required type={form.showPassword ? "text" : "password"} autoComplete="new-password"
            className={`${FIELD} font-mono`} {...field("password")} />
        </label>
        <div className="flex flex-wrap items-center gap-2">
          <EyeButton shown={form.showPassword} onToggle={() => store.toggleFormPassword()} />
          <span aria-hidden>🪄</span>
          {GENERATORS.map((kind) => (
            <button key={kind} type="button" className={BUTTON} onClick={() => void store.generate(kind)}>
              {t(`passwords.form.gen.${kind}`)}
            </button>
          ))}
          <label className="flex items-center gap-1">
            {t("passwords.form.gen.length")}
            <input type="number" min={GENERATOR_LENGTH_HINTS.min} max={GENERATOR_LENGTH_HINTS.max} className={`${FIELD} w-20`}
              value={form.length} onChange={(event) => store.typeLength(event.target.value)} />
          </label>
        </div>
      </div>
      <label className="flex flex-col gap-1">
        {t("passwords.form.urls")}
        <textarea rows={2} spellCheck={false} placeholder="https://example.com" className={`${FIELD} font-mono`} {...field("urls")} />
        <span className="text-xs text-[var(--fg-secondary)]">{t("passwords.form.urlsHint")}</span>
      </label>
      <label className="flex flex-col gap-1">
        {t("passwords.form.totp")}
        <input autoComplete="off" spellCheck={false} placeholder={t("passwords.form.totpHint")} className={`${FIELD} font-mono`}
          {...field("totp")} />
      </label>
      <label className="flex flex-col gap-1">
        {t("passwords.form.note")}
        <textarea rows={3} className={FIELD} {...field("note")} />
      </label>
      {form.error && <p role="alert" className={ERROR_BOX}>{form.error}</p>}
      <div className="flex justify-end gap-2">
        <button type="button" className={BUTTON} onClick={() => store.cancelForm()}>{t("common.cancel")}</button>
        <button type="submit" className={PRIMARY} disabled={!canSaveLogin(form.fields, form.saving)}>
          {form.saving && <span aria-hidden className="mr-1 inline-block animate-spin">◌</span>}
          {t("common.save")}
        </button>
      </div>
    </form>
  );
}

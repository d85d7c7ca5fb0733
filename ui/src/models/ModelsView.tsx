// Where the person picks the model that answers and adds more: the account's
// model, models on this machine and servers found running here, hosted
// providers joined with a key, and any chat-completions server by its address.
// The view stays mounted; its ModelsSession loads whenever it is shown.
import { useEffect, useId, useState, useSyncExternalStore, type FormEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import {
  EMPTY_ADDRESS, EXAMPLE_ADDRESS, SERVER_MODELS_SHOWN, addressArgs, canSubmitJoin, effectiveSelection, groupChoices,
  hostOf, isRemovable, joinButtonKey, joinStep, modelMenu, openJoinForm, providerName, rowLabel, rowPlace,
  signalLevel, signalWords, withFetched, withKey,
  type AddressFields, type Choice, type JoinForm, type Provider, type Signal,
} from "./rules";
import { ModelsSession } from "./session";

const BUTTON = "rounded-lg border px-3 py-1 text-sm hover:bg-[var(--bg-secondary)] disabled:opacity-50";
const FIELD = "w-full rounded-lg border bg-transparent px-2 py-1 text-sm";
const ROW = "group flex items-center gap-3 rounded-lg px-2 py-1 hover:bg-[var(--bg-secondary)]";

export function ModelsView({ active }: { active: boolean }) {
  const [session, setSession] = useState<ModelsSession>();
  useEffect(() => {
    const owned = new ModelsSession();
    setSession(owned);
    return () => owned.close();
  }, []);
  useEffect(() => session?.setActive(active), [session, active]);
  return session ? <Models session={session} /> : null;
}

function Models({ session }: { session: ModelsSession }) {
  const { t, i18n } = useTranslation();
  const state = useSyncExternalStore(session.watch, session.snapshot);
  const [opened, setOpened] = useState<string>();
  const choices = state.choices ?? [];
  const groups = groupChoices(choices, state.servers);
  const chosen = effectiveSelection(state.selected, choices);
  const row = (choice: Choice) => (
    <ChoiceRow key={choice.id} choice={choice} selected={choice.id === chosen} signal={state.signals[choice.id]}
      session={session} />
  );
  const noneHere = state.choices !== null && groups.here.length === 0 && groups.serversToJoin.length === 0;

  return (
    <div className="flex max-w-2xl flex-col gap-5">
      <h2 className="text-[24px] font-semibold">{t("nav.models")}</h2>
      {state.choices === null && (
        <p role="status" aria-label={t("common.loading")}><span aria-hidden className="inline-block animate-spin">◌</span></p>
      )}
      {groups.velk && <ul>{row(groups.velk)}</ul>}
      <Group title={t("models.onMac")}>
        <ul>
          {groups.here.map(row)}
          {groups.serversToJoin.flatMap((server) => server.models.slice(0, SERVER_MODELS_SHOWN).map((model) => (
            <li key={`${server.name}\n${model}`} className={ROW}>
              <span aria-hidden className="w-4" />
              <span className="min-w-0 flex-1 truncate">{server.name} · {model}</span>
              <button className={BUTTON} onClick={() => session.joinServer(server, model)}>{t("models.join")}</button>
            </li>
          )))}
        </ul>
        {noneHere && <p className="text-sm text-[var(--fg-secondary)]">{t("models.noneHere")}</p>}
      </Group>
      {groups.joined.length > 0 && (
        <Group title={t("models.joined")}>
          <ul>{groups.joined.map(row)}</ul>
        </Group>
      )}
      {groups.providersToJoin.length > 0 && (
        <Group title={t("models.toJoin")}>
          <ul>
            {groups.providersToJoin.map((provider) => (
              <ProviderRow key={provider.id} provider={provider} language={i18n.language} session={session}
                open={opened === provider.id} onToggle={() => setOpened(opened === provider.id ? undefined : provider.id)}
                onJoined={() => setOpened(undefined)} />
            ))}
          </ul>
        </Group>
      )}
      <Group title={t("models.byAddress")}>
        <AddressForm session={session} />
      </Group>
    </div>
  );
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  const id = useId();
  return (
    <section aria-labelledby={id} className="flex flex-col gap-1">
      <h3 id={id} className="text-sm font-semibold text-[var(--fg-secondary)]">{title}</h3>
      {children}
    </section>
  );
}

function ChoiceRow({ choice, selected, signal, session }: {
  choice: Choice;
  selected: boolean;
  signal?: Signal;
  session: ModelsSession;
}) {
  const { t, i18n } = useTranslation();
  // The bars and the remove button sit beside the toggle, not in it, so each keeps its own name.
  return (
    <li data-choice={choice.id} className={ROW}>
      <button aria-pressed={selected} onClick={() => session.choose(choice.id)}
        className="flex min-w-0 flex-1 items-center gap-2 text-left">
        <span aria-hidden className="w-4 text-sky-500">{selected ? "✓" : ""}</span>
        <span className="min-w-0 flex-1 truncate">{rowLabel(choice, i18n.language)}</span>
        <span className="truncate text-xs text-[var(--fg-secondary)]">{rowPlace(choice, i18n.language)}</span>
      </button>
      <SignalBars signal={signal} language={i18n.language} />
      <span className="w-12 text-right">
        {isRemovable(choice) && (
          <button className="text-xs opacity-0 group-hover:opacity-100 focus:opacity-100"
            onClick={() => session.remove(choice)}>{t("settings.model.remove")}</button>
        )}
      </span>
    </li>
  );
}

function SignalBars({ signal, language }: { signal?: Signal; language: string }) {
  const level = signalLevel(signal);
  const { name, hover } = signalWords(signal, language);
  return (
    <span role="img" aria-label={name} title={hover} data-level={level} className="flex h-3 items-end gap-px">
      {[1, 2, 3].map((bar) => (
        <span key={bar} className={`w-1 rounded-sm ${bar <= level ? "bg-emerald-500" : "bg-[var(--bg-secondary)]"}`}
          style={{ height: `${(bar / 3) * 100}%` }} />
      ))}
    </span>
  );
}

function ProviderRow({ provider, language, session, open, onToggle, onJoined }: {
  provider: Provider;
  language: string;
  session: ModelsSession;
  open: boolean;
  onToggle: () => void;
  onJoined: () => void;
}) {
  const name = providerName(provider, language);
  return (
    <li>
      <button aria-expanded={open} onClick={onToggle} className={`${ROW} w-full text-left`}>
        <span className="min-w-0 flex-1 truncate">{name}</span>
        <span className="text-xs text-[var(--fg-secondary)]">{hostOf(provider.baseUrl)}</span>
      </button>
      {open && <JoinFormView provider={provider} name={name} language={language} session={session} onJoined={onJoined} />}
    </li>
  );
}

function JoinFormView({ provider, name, language, session, onJoined }: {
  provider: Provider;
  name: string;
  language: string;
  session: ModelsSession;
  onJoined: () => void;
}) {
  const { t } = useTranslation();
  const [form, setForm] = useState<JoinForm>(() => openJoinForm(provider));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!canSubmitJoin(form, busy)) return;
    const step = joinStep(form, provider, language);
    setBusy(true);
    setError("");
    try {
      if (step.command === "model_list") {
        const models = await session.fetchModels(step.args.baseUrl, step.args.key).catch((failure: Error) => {
          setError(failure.message);
          return [];
        });
        setForm((now) => withFetched(now, models, provider));
      } else {
        await session.addEndpoint(step.args, true);
        onJoined();
      }
    } catch (failure) {
      setError((failure as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form aria-label={name} onSubmit={submit} className="flex flex-col gap-2 px-2 py-2">
      <input type="password" autoComplete="off" autoFocus aria-label={t("settings.model.key")}
        placeholder={t("settings.model.key")} value={form.key} className={FIELD}
        onChange={(event) => setForm(withKey(event.target.value, provider))} />
      {form.models !== null && (
        <select aria-label={t("settings.model.model")} value={form.model} className={FIELD}
          onChange={(event) => setForm({ ...form, model: event.target.value })}>
          {modelMenu(form, provider).map((model) => <option key={model} value={model}>{model}</option>)}
        </select>
      )}
      {error && <p role="alert" className="text-sm text-red-500">{error}</p>}
      <div>
        <button type="submit" className={BUTTON} disabled={!canSubmitJoin(form, busy)}>{t(joinButtonKey(form))}</button>
      </div>
    </form>
  );
}

function AddressForm({ session }: { session: ModelsSession }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [fields, setFields] = useState<AddressFields>(EMPTY_ADDRESS);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  if (!open) return <div><button className={BUTTON} onClick={() => setOpen(true)}>{t("settings.model.add")}</button></div>;

  const field = (name: keyof AddressFields, label: string, extra: { placeholder?: string; type?: string } = {}) => (
    <label className="flex flex-col gap-1 text-sm">
      {label}
      <input value={fields[name]} className={FIELD} {...extra} autoComplete={name === "key" ? "off" : undefined}
        onChange={(event) => setFields({ ...fields, [name]: event.target.value })} />
    </label>
  );
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setError("");
    try {
      await session.addEndpoint(addressArgs(fields), false);
      setFields({ ...fields, key: "" });
      setOpen(false);
    } catch (failure) {
      setError((failure as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form aria-label={t("models.byAddress")} onSubmit={submit} className="flex flex-col gap-2">
      {field("name", t("settings.model.name"))}
      {field("address", t("settings.model.address"), { placeholder: EXAMPLE_ADDRESS })}
      {field("model", t("settings.model.model"), { placeholder: "qwen-plus" })}
      {field("key", t("settings.model.key"), { type: "password", placeholder: t("settings.model.key") })}
      {error && <p role="alert" className="text-sm text-red-500">{error}</p>}
      <div className="flex gap-2">
        <button type="submit" className={BUTTON} disabled={busy}>{t("settings.model.addIt")}</button>
        <button type="button" className={BUTTON} onClick={() => setOpen(false)}>{t("common.cancel")}</button>
      </div>
    </form>
  );
}

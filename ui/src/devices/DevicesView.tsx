// The account's devices with what each holds and when it was last seen, each
// with its sign-out, and beside them the devices chat: messages and files to
// one device or to all, and the files the other devices sent.
import { memo, useEffect, useMemo, useState, useSyncExternalStore, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { Icon } from "../box/Icon";
import { ALL_DEVICES } from "../deviceChat";
import { useWindowed, type Windowed } from "../useWindowed";
import {
  holdings, iconOf, isThumbnail, relativeDay, sentToLabel, statusOf, targetLabel,
  type AccountDevice, type ChatMessage, type Label, type Pending,
} from "./rules";
import { DevicesStore } from "./store";

// A one-line message with its time, before it is drawn and measured.
const MESSAGE_PX = 64;
const following = () => true;

export function DevicesView({ active }: { active: boolean }) {
  const [store, setStore] = useState<DevicesStore>();
  useEffect(() => {
    const owned = new DevicesStore();
    setStore(owned);
    return () => owned.close();
  }, []);
  return store ? <Devices store={store} active={active} /> : null;
}

function Devices({ store, active }: { store: DevicesStore; active: boolean }) {
  useEffect(() => {
    const asked = (event: Event) => {
      const id = (event as CustomEvent<{ id?: unknown } | undefined>).detail?.id;
      if (typeof id === "string") store.ask(id);
    };
    window.addEventListener("velk-talk-to-device", asked);
    return () => window.removeEventListener("velk-talk-to-device", asked);
  }, [store]);
  useEffect(() => {
    store.setActive(active);
  }, [active, store]);
  const state = useSyncExternalStore(store.watch, store.snapshot);
  const { t } = useTranslation();
  const devices = state.devices ?? [];
  const others = devices.some((device) => !device.current);
  useEffect(() => {
    if (others) store.startChat();
  }, [others, store]);

  return (
    <div className="flex gap-6" data-devices>
      <section className="flex w-[20rem] min-w-[16rem] max-w-[24rem] shrink-0 flex-col">
        <h2 className="mb-2 text-[24px] font-semibold">{t("devices.title")}</h2>
        <ul className="divide-y rounded border">
          {devices.map((device) => <DeviceRow key={device.device_id} store={store} device={device}
            asked={state.asked === device.device_id} confirming={state.confirming === device.device_id} />)}
        </ul>
        {state.status && <p role="status" className="mt-2 text-sm text-red-600">{state.status}</p>}
      </section>
      {others && <Chat store={store} />}
    </div>
  );
}

function useLabel() {
  const { t } = useTranslation();
  return (label: Label) => (label === null ? "" : "key" in label ? t(label.key) : label.name);
}

function DeviceRow({ store, device, asked, confirming }: {
  store: DevicesStore; device: AccountDevice; asked: boolean; confirming: boolean;
}) {
  const { t, i18n } = useTranslation();
  const held = holdings(device.summary).map(({ key, count }) => t(key, { count })).join(" · ");
  const status = statusOf(device);
  const when = "atMs" in status ? relativeDay(status.atMs, Date.now(), i18n.language) : "";
  return (
    <li className={`flex items-center gap-2 p-2 ${asked ? "bg-[var(--bg-hover)]" : ""}`} data-device={device.device_id}>
      <Icon name={iconOf(device.kind)} className="text-[var(--logo-accent)]" />
      <button className="flex min-w-0 flex-1 flex-col text-left" disabled={device.current}
        onClick={() => store.ask(device.device_id)}>
        <span className="truncate font-medium" data-device-name>{device.name}</span>
        {held && <span className="truncate text-sm" data-holdings>{held}</span>}
        <span className="truncate text-xs text-[var(--fg-secondary)]" data-device-status>{t(status.key, { when })}</span>
      </button>
      {confirming ? (
        <span className="flex gap-1 text-sm">
          <button className="text-[var(--logo-accent)]" onClick={() => void store.signOut(device)}>{t("devices.confirm")}</button>
          <button onClick={() => store.askSignOut(null)}>{t("devices.keep")}</button>
        </span>
      ) : (
        <button className="text-sm" onClick={() => store.askSignOut(device.device_id)}>{t("devices.signOut")}</button>
      )}
    </li>
  );
}

function Chat({ store }: { store: DevicesStore }) {
  const { t } = useTranslation();
  const label = useLabel();
  const state = useSyncExternalStore(store.watch, store.snapshot);
  const devices = state.devices ?? [];
  const target = store.target();
  const thisDevice = store.thisDevice();
  const targetName = label(targetLabel(target, devices));
  const loaded = state.messages !== null;
  const messages = useMemo(() => state.messages ?? [], [state.messages]);
  const keys = useMemo(() => messages.map((message) => message.seq), [messages]);
  // Kept at the newest message while scrolled there; a change of the messages brings it there.
  const windowed = useWindowed({ keys, estimate: MESSAGE_PX, followEnd: following });
  const { toEnd } = windowed;
  useEffect(toEnd, [state.messages, state.pending, toEnd]);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    store.sendText();
  };

  return (
    // As tall as the window leaves it, so that its messages scroll within it.
    <section className="flex h-[calc(100vh-10rem)] min-h-[24rem] min-w-0 flex-1 flex-col gap-2" data-devices-chat>
      <div ref={windowed.rowsRef} role="log" className="flex min-h-0 flex-1 flex-col overflow-y-auto" onKeyDown={windowed.onKeyDown}>
        <div aria-hidden className="shrink-0" style={{ height: windowed.before }} />
        {messages.slice(windowed.start, windowed.end).map((message, i) => <Message key={message.seq} store={store}
          row={windowed.item(windowed.start + i)} message={message}
          to={label(sentToLabel(message, devices, thisDevice))} saved={state.paths[message.seq] !== undefined} />)}
        <div aria-hidden className="shrink-0" style={{ height: windowed.after }} />
        {state.pending.map((pending) => <PendingLine key={pending.id} store={store} pending={pending} />)}
        {loaded && messages.length === 0 && state.pending.length === 0 && (
          <p className="text-sm text-[var(--fg-secondary)]">{t("devices.chat.empty")}</p>
        )}
      </div>
      {state.error && <p role="status" className="text-sm text-red-600" data-chat-error>{state.error}</p>}
      <fieldset className="flex flex-wrap items-center gap-3 text-sm">
        <legend className="sr-only">{t("devices.chat.to")}</legend>
        <span aria-hidden>{t("devices.chat.to")}</span>
        {[...devices.filter((device) => !device.current).map((device) => ({ id: device.device_id, name: device.name })),
          { id: ALL_DEVICES, name: t("devices.chat.all") }].map((choice) => (
          <label key={choice.id || "all"} className="flex items-center gap-1">
            <input type="radio" name="devices-chat-target" checked={target === choice.id}
              onChange={() => store.choose(choice.id)} />
            {choice.name}
          </label>
        ))}
      </fieldset>
      <form className="flex items-center gap-2" onSubmit={submit}>
        <button type="button" disabled={state.sendingFile} aria-label={t("devices.chat.attach", { name: targetName })}
          title={t("devices.chat.attach", { name: targetName })} onClick={() => void store.sendFile()}>
          <Icon name="paperclip" />
        </button>
        <input className="min-w-0 flex-1 rounded border px-2 py-1" value={state.typed}
          aria-label={t("devices.chat.say", { name: targetName })} placeholder={t("devices.chat.say", { name: targetName })}
          onChange={(event) => store.type(event.target.value)} />
        <button type="submit" className="rounded bg-[var(--logo-accent)] px-3 py-1 text-white disabled:opacity-50"
          disabled={!state.typed.trim()}>{t("devices.chat.send")}</button>
      </form>
    </section>
  );
}

// Drawn again only when its own line, target label or saved mark changes: a refresh merges into thousands.
// Padding, not the list's gap, between messages: a drawn row's height is then all the room it takes.
const Message = memo(function Message({ store, row, message, to, saved }: {
  store: DevicesStore; row: ReturnType<Windowed["item"]>; message: ChatMessage; to: string; saved: boolean;
}) {
  const { t, i18n } = useTranslation();
  const at = new Date(message.at_ms).toLocaleString(i18n.language);
  const place = { ...row, role: "article", tabIndex: -1 };
  if (message.notice) return <p {...place} className="py-1 text-center text-xs text-gray-500" data-notice>{message.text}</p>;
  const attachment = message.attachment;
  return (
    <div {...place} className={`flex max-w-[80%] shrink-0 flex-col py-1 ${message.mine ? "self-end items-end" : "self-start items-start"}`}
      data-message={message.seq}>
      {!message.mine && <span className="text-xs" data-from>{to ? `${message.from} → ${to}` : message.from}</span>}
      {attachment ? (
        <button className="flex flex-col items-start rounded border p-2 text-left" title={t("devices.chat.save")}
          data-attachment onClick={() => void store.save(message.seq)}>
          {attachment.kind === "picture" && isThumbnail(attachment.thumbnail) ? (
            <img className="max-h-[12rem]" src={attachment.thumbnail} alt={t("devices.chat.picture")} />
          ) : (
            <span className="flex items-center gap-1"><Icon name="paperclip" />{attachment.name || t("devices.chat.picture")}</span>
          )}
          <span className="text-xs" data-save-state>{t(saved ? "devices.chat.saved" : "devices.chat.save")}</span>
        </button>
      ) : (
        <p className={`whitespace-pre-wrap rounded-lg px-3 py-1 ${message.mine
          ? "bg-[var(--logo-accent)] text-white" : "border border-[var(--glass-border)] bg-[var(--glass-bg)]"}`}>{message.text}</p>
      )}
      <span className="text-[10px] text-[var(--fg-secondary)]">
        {message.mine && to ? `${t("devices.chat.toName", { name: to })} · ${at}` : at}
      </span>
    </div>
  );
});

function PendingLine({ store, pending }: { store: DevicesStore; pending: Pending }) {
  const { t } = useTranslation();
  const label = useLabel();
  const to = label(targetLabel(pending.to, store.snapshot().devices ?? []));
  return (
    <div className="flex max-w-[80%] flex-col items-end self-end opacity-70" data-pending={pending.failed ? "failed" : "sending"}>
      <p className="whitespace-pre-wrap rounded-lg bg-[var(--logo-accent)] px-3 py-1 text-white">{pending.text}</p>
      {pending.failed ? (
        <button className="text-[10px] underline" onClick={() => store.resend(pending.id)}>{t("velk.chat.notSent")}</button>
      ) : (
        <span className="text-[10px]">{`${t("devices.chat.toName", { name: to })} · ${t("velk.chat.sending")}`}</span>
      )}
    </div>
  );
}

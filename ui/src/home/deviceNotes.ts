// Home's notes from the person's other devices: the newest word each of them
// said to this device or to all, since the chat was last seen. The kept
// copies show first; the core's history replaces them and is read again
// whenever the devices chat changes.
import { invoke as bridgeInvoke, subscribe as bridgeSubscribe, type Release } from "../bridge";
import { lastWords } from "../deviceChat";
import { readDevices, readMessages, type AccountDevice, type ChatMessage } from "../devices/rules";

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
type Subscribe = (event: string, listener: (payload: unknown) => void) => Release;

export interface Note {
  by: string;
  seq: number;
  text: string;
  name: string;
  kind: string;
}

// Notes only when this device is among the devices; senders named from the list.
export function notesOf(messages: ChatMessage[], devices: AccountDevice[] | null, seen: number): Note[] {
  const here = devices?.find((device) => device.current);
  if (!devices || !here) return [];
  const addressed = messages.filter((message) => message.addressed);
  return lastWords(addressed, here.device_id, seen)
    .sort((a, b) => b.seq - a.seq)
    .map((words) => {
      const sender = devices.find((device) => device.device_id === words.by);
      return { by: words.by, seq: words.seq, text: words.text, name: sender?.name ?? "", kind: sender?.kind ?? "" };
    });
}

// The seen mark as kept: a whole number from 0, anything else 0.
export const readSeen = (value: unknown) => (Number.isSafeInteger(value) && (value as number) > 0 ? (value as number) : 0);

interface Loaded {
  devices: AccountDevice[] | null;
  messages: ChatMessage[] | null;
  seen: number | null;
}

export class DeviceNotes {
  private loaded: Loaded = { devices: null, messages: null, seen: null };
  private notes: Note[] = [];
  private chatId = "";
  private historyLoaded = false;
  private readonly watchers = new Set<() => void>();
  private readonly invoke: Invoke;
  private readonly release: Release;

  constructor(deps: { invoke?: Invoke; subscribe?: Subscribe } = {}) {
    this.invoke = deps.invoke ?? bridgeInvoke;
    this.release = (deps.subscribe ?? bridgeSubscribe)("velk-chat-changed", (payload) => {
      const chatId = (payload as { chat_id?: unknown } | null)?.chat_id;
      if (this.chatId && chatId === this.chatId) this.loadHistory();
    });
  }

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.notes;

  close(): void {
    this.release();
    this.watchers.clear();
  }

  // The home view became active.
  activate(): void {
    const kept = (key: string) => this.invoke("velk_chat_kept", { key }).catch(() => null);
    void Promise.all([kept("devices"), kept("devices:chat"), kept("devices:seen")]).then(([devices, messages, seen]) => {
      // Only the core's history is newer than a kept chat; the kept devices and
      // seen mark have nothing newer here, so each showing takes them again.
      this.loaded = {
        devices: readDevices(devices) ?? this.loaded.devices,
        messages: this.historyLoaded ? this.loaded.messages : readMessages(messages) ?? this.loaded.messages,
        seen: seen === null ? this.loaded.seen : readSeen(seen),
      };
      this.changed();
      this.loadHistory();
      this.invoke("velk_devices_chat").then((chatId) => {
        if (typeof chatId === "string") this.chatId = chatId;
      }, () => undefined);
    });
  }

  private loadHistory(): void {
    this.invoke("velk_devices_history").then((answer) => {
      const messages = readMessages(answer);
      if (!messages) return;
      this.historyLoaded = true;
      this.loaded = { ...this.loaded, messages };
      this.changed();
    }, () => undefined);
  }

  private changed(): void {
    const { messages, devices, seen } = this.loaded;
    this.notes = notesOf(messages ?? [], devices, seen ?? 0);
    for (const watcher of [...this.watchers]) watcher();
  }
}

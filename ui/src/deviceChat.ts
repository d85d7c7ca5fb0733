// Helpers of the devices chat: merging pages of messages and choosing whom to talk to.

export interface DeviceMessage {
  seq: number;
  mine: boolean;
  notice?: boolean;
  by: string;
  to: string;
  text?: string;
  attachment?: { name?: string } | null;
  at_ms: number;
}
export interface Device {
  device_id: string;
  current?: boolean;
}

export const ALL_DEVICES = "";

export function merge<M extends DeviceMessage>(old: M[], fresh: M[]): M[] {
  const bySeq = new Map<number, M>();
  for (const message of [...old, ...fresh]) bySeq.set(message.seq, message);
  return [...bySeq.values()].sort((a, b) => a.seq - b.seq);
}

export function highest(messages: DeviceMessage[]): number {
  return messages.reduce((top, message) => Math.max(top, message.seq), 0);
}

export function highestNotMine(messages: DeviceMessage[]): number {
  return highest(messages.filter((message) => !message.mine));
}

export function lastWords(messages: DeviceMessage[], thisDevice: string, after: number) {
  const bySender = new Map<string, { by: string; seq: number; at_ms: number; text: string }>();
  for (const message of messages) {
    if (message.mine || message.notice || message.seq <= after || message.by === thisDevice) continue;
    if (message.to !== thisDevice && message.to !== ALL_DEVICES) continue;
    const text = message.text?.trim() || message.attachment?.name?.trim() || "";
    const held = bySender.get(message.by);
    if (text && (!held || message.seq > held.seq)) {
      bySender.set(message.by, { by: message.by, seq: message.seq, at_ms: message.at_ms, text });
    }
  }
  return [...bySender.values()];
}

export function pickDevice(messages: DeviceMessage[], devices: Device[], chosen?: string): string {
  const candidates = devices.filter((device) => !device.current).map((device) => device.device_id);
  if (chosen !== undefined && (chosen === ALL_DEVICES || candidates.includes(chosen))) return chosen;
  const lastSender = messages.findLast((message) => !message.mine && candidates.includes(message.by));
  return lastSender?.by ?? candidates[0] ?? ALL_DEVICES;
}

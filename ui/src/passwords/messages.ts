import type { TFunction } from "i18next";
import type { Message } from "./session";

// The vault's words stand as they are; keys are looked up.
export function messageText(t: TFunction, message: Message): string {
  return "text" in message ? message.text : String(t(message.key, message.values as never));
}

export const BUTTON = "rounded-lg border px-3 py-1 text-sm hover:bg-[var(--bg-secondary)] disabled:opacity-50";
export const PRIMARY = "rounded-lg bg-sky-600 px-3 py-1 text-sm text-white hover:bg-sky-700 disabled:opacity-50";
export const FIELD = "w-full rounded-lg border bg-transparent px-2 py-1 text-sm";
export const ERROR_BOX = "rounded-lg border border-red-300 bg-red-50 px-3 py-2 text-sm text-red-700";

// The box's keyboard table. Keys typed while an input method composes text
// belong to the composition and are never the box's.
import { chord, type Key, type Platform } from "../platform";
import type { Lane } from "./rules";

export interface PressedKey {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  composing: boolean;
}

// The text on either side of the caret, when the key was typed in the text area.
export interface Caret {
  before: string;
  after: string;
}

export type BoxKey =
  | { type: "close" }
  | { type: "move"; by: 1 | -1 }
  | { type: "forget" }
  | { type: "newline" }
  | { type: "lane"; lane: Lane }
  | { type: "enter" };

export function boxKey(pressed: PressedKey, caret?: Caret): BoxKey | undefined {
  if (pressed.composing) return undefined;
  const { key, metaKey, ctrlKey, altKey, shiftKey } = pressed;
  switch (key) {
    case "Escape":
      return { type: "close" };
    case "ArrowDown":
      return caret?.after.includes("\n") ? undefined : { type: "move", by: 1 };
    case "ArrowUp":
      return caret?.before.includes("\n") ? undefined : { type: "move", by: -1 };
    case "Backspace":
      return shiftKey && metaKey ? { type: "forget" } : undefined;
    case "Enter":
      if (metaKey) return { type: "lane", lane: "ask" };
      if (altKey) return { type: "lane", lane: "keep" };
      if (ctrlKey) return { type: "lane", lane: "web" };
      return shiftKey ? { type: "newline" } : { type: "enter" };
  }
  return undefined;
}

// The chords boxKey answers, as the hints name them.
export const BOX_CHORDS = {
  enter: ["enter"],
  newLine: ["shift", "enter"],
  ask: ["command", "enter"],
  keep: ["option", "enter"],
  web: ["control", "enter"],
  forget: ["shift", "command", "backspace"],
} as const satisfies Record<string, readonly Key[]>;

export function boxChords(on?: Platform): Record<keyof typeof BOX_CHORDS, string> {
  const names = Object.entries(BOX_CHORDS).map(([name, keys]) => [name, chord(keys, on)]);
  return Object.fromEntries(names) as Record<keyof typeof BOX_CHORDS, string>;
}

export function wrap(index: number, by: number, count: number): number {
  return count === 0 ? 0 : (index + by + count) % count;
}

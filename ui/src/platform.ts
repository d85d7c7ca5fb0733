// The one place that knows which system the interface runs on, and so how it
// names this device, the file manager and the keys. Both shells write
// <meta name="velk-platform" content="linux|macos"> first in the page's head;
// a page opened without one (the development server, the scripted browser
// tests) goes by the browser's own report.

import type { Language } from "./i18n";

export type Platform = "linux" | "macos";

interface MarkedPage {
  querySelector(selectors: string): { getAttribute(name: string): string | null } | null;
}

export function readPlatform(page: MarkedPage | undefined, userAgent: string): Platform {
  const told = page?.querySelector('meta[name="velk-platform"]')?.getAttribute("content");
  if (told === "linux" || told === "macos") return told;
  return /mac/i.test(userAgent) ? "macos" : "linux";
}

export const platform: Platform = readPlatform(
  typeof document === "undefined" ? undefined : document,
  typeof navigator === "undefined" ? "" : navigator.userAgent,
);

// What the texts nest as $t(platform.…): the words that differ by system.
export interface PlatformWords {
  thisDevice: string;       // in a sentence: "this Mac"
  thisDeviceTitle: string;  // alone, as a label: "This Mac"
  deviceName: string;       // the name a device without a name of its own goes by
  fileManager: string;      // in a sentence: "Couldn't show it in Finder."
  fileManagerButton: string; // on a button: "Reveal in Finder"
  goToPath: string;         // the file dialog's keys for typing a path
  snapshot: string;         // in a sentence: "a Time Machine snapshot"
  fingerprint: string;      // the vault's fingerprint unlock, as a card's title: "Touch ID"
  noFingerprint: string;    // why this build offers none
  afterChange: string;      // what a master-password change does to it, a sentence after others ("" when none)
}

const WORDS: Record<Platform, Record<Language, PlatformWords>> = {
  macos: {
    en: {
      thisDevice: "this Mac", thisDeviceTitle: "This Mac", deviceName: "Mac", fileManager: "Finder", fileManagerButton: "Finder", goToPath: "⌘⇧G", snapshot: "a Time Machine snapshot",
      fingerprint: "Touch ID", noFingerprint: "Touch ID is not available in this build.", afterChange: " Touch ID needs to be enrolled again.",
    },
    // In a Chinese sentence a Latin word keeps a space on either side.
    zh: {
      thisDevice: "这台 Mac ", thisDeviceTitle: "这台 Mac", deviceName: "Mac", fileManager: "访达", fileManagerButton: "访达", goToPath: "⌘⇧G", snapshot: "时间机器快照",
      fingerprint: "触控 ID", noFingerprint: "此构建不支持触控 ID。", afterChange: "需要重新启用触控 ID。",
    },
  },
  // fprintd can tell whether a finger matches but keeps no secret for it, so
  // the vault has nothing a finger could release.
  linux: {
    en: {
      thisDevice: "this computer", thisDeviceTitle: "This computer", deviceName: "Computer", fileManager: "the file manager", fileManagerButton: "file manager", goToPath: "Ctrl+L", snapshot: "a file-system snapshot",
      fingerprint: "Fingerprint unlock",
      noFingerprint: "fprintd verifies a finger but holds no key that only a finger releases, which the vault's fingerprint unlock needs, so this build offers the master password instead.",
      afterChange: "",
    },
    zh: {
      thisDevice: "这台电脑", thisDeviceTitle: "这台电脑", deviceName: "电脑", fileManager: "文件管理器", fileManagerButton: "文件管理器", goToPath: "Ctrl+L", snapshot: "文件系统快照",
      fingerprint: "指纹解锁",
      noFingerprint: "fprintd 能验证手指，却不保管只有手指才能取出的密钥，而保险库的指纹解锁需要这样的密钥，所以此构建改用主密码。",
      afterChange: "",
    },
  },
};

export function platformWords(language: Language, on: Platform = platform): PlatformWords {
  return WORDS[on][language];
}

// Keys by what the browser reports: "command" is metaKey, "control" ctrlKey,
// "option" altKey; "primary" is the application shortcuts' modifier.
export type Key = "primary" | "command" | "control" | "option" | "shift" | "enter" | "backspace";

const KEY_NAMES: Record<Platform, Record<Key, string>> = {
  macos: { primary: "⌘", command: "⌘", control: "⌃", option: "⌥", shift: "⇧", enter: "↩", backspace: "⌫" },
  linux: { primary: "Ctrl", command: "Super", control: "Ctrl", option: "Alt", shift: "Shift", enter: "Enter", backspace: "Backspace" },
};

export function keyName(key: Key, on: Platform = platform): string {
  return KEY_NAMES[on][key];
}

// macOS sets a chord's symbols side by side ("⇧⌘⌫"); Linux joins the names
// with "+" ("Shift+Super+Backspace"). Anything not a Key (a letter) is kept.
export function chord(keys: readonly (Key | string)[], on: Platform = platform): string {
  const names = keys.map((key) => (Object.hasOwn(KEY_NAMES[on], key) ? KEY_NAMES[on][key as Key] : key));
  return names.join(on === "macos" ? "" : "+");
}

// The shortcut that opens the box, as the menus bind it (CmdOrCtrl+K).
export function boxShortcut(on: Platform = platform): string {
  return chord(["primary", "K"], on);
}


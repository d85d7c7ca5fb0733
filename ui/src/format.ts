// Sizes, ages, kind symbols and the words for how (or whether) a file was read.
import { currentLanguage, text, textIn } from "./i18n";

const UNITS = ["B", "KB", "MB", "GB", "TB"];

function scale(bytes: number): { value: number; unit: string } {
  const power = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), UNITS.length - 1);
  const exponent = Math.max(power, 0);
  return { value: bytes / 1024 ** exponent, unit: UNITS[exponent] };
}

// decimalBelow is 10 in the index status strip and 100 elsewhere.
export function shortSize(bytes: number, decimalBelow = 100): string {
  if (!(bytes > 0)) return "0 B";
  const { value, unit } = scale(bytes);
  const whole = value >= decimalBelow || unit === "B";
  return `${whole ? Math.round(value) : value.toFixed(1)} ${unit}`;
}

export function longSize(bytes: number): string {
  if (!(bytes > 0)) return "0 B";
  const { value, unit } = scale(bytes);
  return `${Number(value.toFixed(2))} ${unit}`;
}

// Chat files and exports count in steps of 1000, up to GB.
export function decimalSize(bytes: number): string {
  if (!(bytes >= 1000)) return `${Math.max(Math.round(bytes) || 0, 0)} B`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

export function groupedNumber(value: number): string {
  return value.toLocaleString();
}

const STEPS: [string, number][] = [
  ["second", 60],
  ["minute", 60],
  ["hour", 24],
  ["day", 7],
];

export function timeAgo(seconds: number | null | undefined, nowMs = Date.now()): string {
  if (!seconds || seconds <= 0) return text("format.unknown");
  const age = Math.floor(nowMs / 1000 - seconds);
  if (age < 60) return text("format.justNow");
  let count = age;
  let unit = "week";
  for (const [name, divisor] of STEPS) {
    if (count < divisor) {
      unit = name;
      break;
    }
    count = Math.floor(count / divisor);
  }
  if (unit === "week" && count > 4) return new Date(seconds * 1000).toLocaleDateString();
  return text(`format.ago.${unit}`, { count });
}

const SYMBOLS: Record<string, string> = {
  photos: "🖼", videos: "🎬", audio: "🎵", documents: "📄", books: "📚", code: "💻",
  archives: "🗜", other: "📦", receipt: "🧾", invoice: "💳", statement: "🏦", id_card: "🪪",
  passport: "🛂", drivers_license: "🚗", credit_card: "💳", business_card: "👤", contract: "📜",
  book: "📖", article: "📰", resume: "📋", form: "📝", ticket: "🎫", boarding_pass: "✈️",
  menu: "🍽", screenshot: "📱", handwriting: "✍️", document: "📄", camera: "📷", scan: "🖨",
  born_digital: "💾", download: "⬇️",
};

// The core names some formats and kinds by their key alone; the texts word
// those it knows, and anything else (a person's own words) stays as shown.
export function kindWord(key: string, shown: string, language: string = currentLanguage() ?? "en"): string {
  return /^[a-z_]+$/.test(key) ? textIn(language, `kindWords.${key}`, { defaultValue: shown }) : shown;
}

// A kind's name in the language: its Chinese name, else the word for its key.
export function kindName(kind: { key?: string; label: string; label_zh?: string | null }, language: string): string {
  if (!language.startsWith("zh")) return kind.label;
  return kind.label_zh || kindWord(kind.key ?? kind.label, kind.label, "zh");
}

export function kindSymbol(key: string): string {
  return Object.hasOwn(SYMBOLS, key) ? SYMBOLS[key] : "•";
}

// Any other reason is shown with its underscores turned into blanks.
export function noTextReason(key: string): string {
  return text(`format.unread.${key}`, { defaultValue: key.replaceAll("_", " ") });
}

// A reader the texts do not word stays unnamed: its type is an internal name.
export function extractionLabel(type: string, engine?: string | null, confidence?: number | null): string {
  const reader = text(`format.read.${type}`, { defaultValue: "" });
  const parts = [reader, engine ? engine.replaceAll("_", " ") : ""];
  if (typeof confidence === "number") parts.push(text("format.read.sure", { percent: Math.round(confidence * 100) }));
  return parts.filter(Boolean).join(" · ");
}

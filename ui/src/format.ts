// Sizes, ages, kind symbols and the words for how (or whether) a file was read.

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
  if (!seconds || seconds <= 0) return "unknown";
  const age = Math.floor(nowMs / 1000 - seconds);
  if (age < 60) return "just now";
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
  return `${count} ${unit}${count === 1 ? "" : "s"} ago`;
}

const SYMBOLS: Record<string, string> = {
  photos: "🖼", videos: "🎬", audio: "🎵", documents: "📄", books: "📚", code: "💻",
  archives: "🗜", other: "📦", receipt: "🧾", invoice: "💳", statement: "🏦", id_card: "🪪",
  passport: "🛂", drivers_license: "🚗", credit_card: "💳", business_card: "👤", contract: "📜",
  book: "📖", article: "📰", resume: "📋", form: "📝", ticket: "🎫", boarding_pass: "✈️",
  menu: "🍽", screenshot: "📱", handwriting: "✍️", document: "📄", camera: "📷", scan: "🖨",
  born_digital: "💾", download: "⬇️",
};

export function kindSymbol(key: string): string {
  return Object.hasOwn(SYMBOLS, key) ? SYMBOLS[key] : "•";
}

const NO_TEXT: Record<string, string> = {
  no_reader: "no reader for this format yet",
  not_yet_extracted: "not read yet",
  waiting_for_ocr: "not read yet — waiting for OCR",
  ocr_found_nothing: "OCR found no text",
  nothing_to_read: "nothing to read",
  extraction_failed: "couldn't be read",
};

export function noTextReason(key: string): string {
  return Object.hasOwn(NO_TEXT, key) ? NO_TEXT[key] : key.replaceAll("_", " ");
}

const EXTRACTIONS: Record<string, string> = {
  ocr: "OCR",
  pdf_native: "PDF text",
  epub_parse: "EPUB text",
  docx_extract: "Word text",
  txt_read: "Plain text",
};

export function extractionLabel(type: string, engine?: string | null, confidence?: number | null): string {
  const parts = [Object.hasOwn(EXTRACTIONS, type) ? EXTRACTIONS[type] : type];
  if (engine) parts.push(engine.replaceAll("_", " "));
  if (typeof confidence === "number") parts.push(`${Math.round(confidence * 100)}% sure`);
  return parts.join(" · ");
}

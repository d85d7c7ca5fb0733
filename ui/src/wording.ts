// How failures of the account service and the sign-in commands are worded.
import { currentLanguage, text, textIn } from "./i18n";

export type Failure = unknown;

// The core's fixed sentences that views show as it says them, by the text that
// words them in every language; the English text is the core's own sentence.
export const CORE_SENTENCES: Readonly<Record<string, string>> = {
  "No update server is set for this build.": "core.noUpdateServer",
  "Not a recording Velk kept.": "core.notARecording",
  "That is not a song Velk has read.": "core.notASong",
  "This song is not here now — its disk may not be connected.": "core.songNotHere",
  "A paired device needs a name.": "core.unnamedDevice",
  "That is not a reaction Velk offers.": "core.notAReaction",
  "Approving this needs a presence check: set up Passwords so your master password can confirm it.": "core.needsPresence",
  "The model is not answering now.": "core.modelNotAnswering",
};

// A sentence of the core in the page's language; any other text as it is.
export function coreSentence(said: string, language?: string): string {
  const key = Object.hasOwn(CORE_SENTENCES, said) ? CORE_SENTENCES[said] : undefined;
  if (!key) return said;
  return language === undefined ? text(key) : textIn(language, key);
}

interface RefusalRow {
  pattern: RegExp;
  key: string;
}

const ATTEMPTS = "(\\d+) attempts? left\\.?$";
const REFUSALS: RefusalRow[] = [
  { pattern: new RegExp(`^wrong code; ${ATTEMPTS}`, "i"), key: "refusal.wrongCodeLeft" },
  { pattern: /^wrong code, and no attempts left/i, key: "refusal.wrongCodeNoneLeft" },
  { pattern: /^wrong code\.?$/i, key: "refusal.wrongCode" },
  { pattern: new RegExp(`^wrong password; ${ATTEMPTS}`, "i"), key: "refusal.wrongPasswordLeft" },
  { pattern: /^wrong password, and no attempts left/i, key: "refusal.wrongPasswordNoneLeft" },
  {
    pattern: /^(wrong password|the two-step password is wrong|the current two-step password is wrong)\.?$/i,
    key: "refusal.wrongPassword",
  },
  { pattern: /^no code for this number, or it expired/i, key: "refusal.codeExpired" },
  { pattern: /^this code was used already/i, key: "refusal.codeUsed" },
  { pattern: /^this sign-in (expired|was finished)/i, key: "refusal.signInEnded" },
  { pattern: /^not a (valid )?phone number/i, key: "refusal.notANumber" },
  { pattern: /^codes are not sent to this kind of number/i, key: "refusal.noCodesHere" },
  { pattern: /^this account already has a number\.?$/i, key: "refusal.hasNumber" },
  { pattern: /^that isn't this account's number\.?$/i, key: "refusal.notThisNumber" },
  { pattern: /^that Velk ID is (reserved|taken)/i, key: "refusal.idTaken" },
  { pattern: /^nobody has that Velk ID\.?$/i, key: "refusal.nobody" },
  { pattern: /^you have changed your Velk ID too often today\.?$/i, key: "refusal.idTooOften" },
  { pattern: /^the upload is \d+ bytes, not the \d+ it was asked for\.?$/i, key: "refusal.fileChanged" },
  { pattern: /^this upload was asked for as a different file\.?$/i, key: "refusal.fileChanged" },
];

const CODES: Record<string, string> = {
  CODE_FORBIDDEN: "refusal.forbidden",
  CODE_NOT_FOUND: "refusal.gone",
  CODE_CONFLICT: "refusal.changed",
  CODE_TOO_LARGE: "refusal.tooLarge",
  CODE_UNAUTHENTICATED: "refusal.signInAgain",
  CODE_VERSION_UNSUPPORTED: "refusal.update",
  CODE_RATE_LIMITED: "refusal.tooMany",
  CODE_UNAVAILABLE: "signin.busy",
};

export function failureText(failure: Failure): string {
  return coreSentence(rawFailureText(failure));
}

function rawFailureText(failure: Failure): string {
  if (failure instanceof Error) return failure.message.trim();
  if (failure !== null && typeof failure === "object" && "text" in failure) {
    return String((failure as { text: unknown }).text).trim();
  }
  return String(failure ?? "").trim();
}

function splitCode(text: string): { code?: string; message: string } {
  const match = /^(CODE_[A-Z_]+):\s*([\s\S]*)$/.exec(text);
  return match ? { code: match[1], message: match[2].trim() } : { message: text.trim() };
}

function sentence(message: string): string {
  const capitalised = message.charAt(0).toUpperCase() + message.slice(1);
  return /[.!?]$/.test(capitalised) ? capitalised : `${capitalised}.`;
}

export function wordRefusal(failure: Failure, language: string, coded = false): string {
  const text = failureText(failure);
  if (/^(cannot connect|the connection closed|no answer in time)/i.test(text)) {
    return textIn(language, "signin.unreachable");
  }
  const { code, message } = splitCode(text);
  if (language.startsWith("en")) return message ? sentence(message) : textIn(language, "signin.failed");
  for (const row of REFUSALS) {
    const match = row.pattern.exec(message);
    if (match) return textIn(language, row.key, { n: match.slice(1).find((group) => /^\d+$/.test(group ?? "")) });
  }
  if (code || coded) return textIn(language, (code && CODES[code]) || "signin.failed");
  return text || textIn(language, "signin.failed");
}

// The convenience form in the current language; before the text library is
// ready its lookups give the keys themselves.
export function word(failure: Failure): string {
  return wordRefusal(failure, currentLanguage() ?? "en");
}

export function waitWording(ms: number, language: string): string {
  const seconds = Math.ceil(ms / 1000);
  if (seconds <= 1) return textIn(language, "signin.tooManyMoment");
  if (seconds < 60) return textIn(language, "signin.tooManySeconds", { n: seconds });
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return textIn(language, "signin.tooManyMinutes", { n: minutes });
  return textIn(language, "signin.tooManyHours", { n: Math.ceil(minutes / 60) });
}

interface ServiceFailure {
  kind?: unknown;
  wait_ms?: unknown;
  text?: unknown;
}

// A core may hand an object failure over as its JSON text.
export function unwrapFailure(failure: Failure): Failure {
  const text = typeof failure === "string" ? failure : failure instanceof Error ? failure.message : undefined;
  if (text === undefined || !text.trimStart().startsWith("{")) return failure;
  try {
    return JSON.parse(text);
  } catch {
    return failure;
  }
}

export function signInFailureWording(raw: Failure, language: string): string {
  const failure = unwrapFailure(raw);
  if (typeof failure === "string" || failure instanceof Error) return wordRefusal(failure, language);
  if (failure === null || typeof failure !== "object") return textIn(language, "signin.failed");
  const object = failure as ServiceFailure;
  switch (object.kind) {
    case "rate":
      return waitWording(Number(object.wait_ms) || 0, language);
    case "busy":
      return textIn(language, "signin.busy");
    case "own_account":
      return textIn(language, "signin.ownAccount");
    case "unreachable":
      return textIn(language, "signin.unreachable");
  }
  return "text" in object ? wordRefusal(failure, language, true) : textIn(language, "signin.failed");
}

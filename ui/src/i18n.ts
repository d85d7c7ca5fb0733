// The text library: two compiled-in dictionaries, English as the fall-back,
// {{name}} placeholders and _one/_other plural leaves. Values are inserted
// unescaped because every text is rendered as a text node, never as markup.
import i18next, { type TFunction } from "i18next";
import { initReactI18next } from "react-i18next";
import { platform, platformWords, type Platform } from "./platform";
import { en } from "./texts/en";
import { zh } from "./texts/zh";

export type Language = "en" | "zh";
export const dictionaries: Record<Language, object> = { en, zh };

// Exact codes anywhere in the list win over a language part ("zh-CN" -> "zh").
export function chooseLanguage(preferred: readonly string[]): Language {
  const exact = preferred.find((code) => code === "en" || code === "zh");
  if (exact) return exact as Language;
  for (const code of preferred) {
    const part = code.split("-")[0];
    if (part === "en" || part === "zh") return part;
  }
  return "en";
}

export function systemLanguages(): string[] {
  const nav = navigator as Navigator & { userLanguage?: string };
  return [...(nav.languages ?? []), nav.userLanguage, nav.language].filter(
    (code): code is string => typeof code === "string" && code !== "",
  );
}

export async function initTexts(language: Language, on: Platform = platform): Promise<TFunction> {
  const t = await i18next.use(initReactI18next).init({
    lng: language,
    // Synchronous set-up: the dictionaries are compiled in, and nothing is drawn before it.
    initAsync: false,
    fallbackLng: "en",
    resources: { en: { translation: en }, zh: { translation: zh } },
    interpolation: { escapeValue: false },
    returnNull: false,
  });
  nameThePlatform(on);
  return t;
}

// The texts nest the system's words as $t(platform.thisDevice) and the like.
export function nameThePlatform(on: Platform): void {
  for (const language of Object.keys(dictionaries) as Language[]) {
    i18next.addResourceBundle(language, "translation", { platform: platformWords(language, on) }, true, true);
  }
}

export function text(key: string, values?: Record<string, unknown>): string {
  return String(i18next.t(key, values as never));
}

export function textIn(language: string, key: string, values?: Record<string, unknown>): string {
  return String(i18next.getFixedT(language)(key, values as never));
}

export function currentLanguage(): Language | undefined {
  const language = i18next.language;
  return language === "en" || language === "zh" ? language : undefined;
}

export { i18next };

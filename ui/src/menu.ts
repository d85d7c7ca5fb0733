// The application menu takes its words from the page, and menu clicks become window requests.
import { invoke, subscribe, tellChatLanguage } from "./bridge";
import { dictionaries, i18next, type Language } from "./i18n";

export async function updateMenu(language: string): Promise<void> {
  const dictionary = dictionaries[language as Language];
  if (!dictionary) {
    console.error(`No translations found for language: ${language}`);
    return;
  }
  try {
    await invoke("update_menu", { language, translationsJson: JSON.stringify(dictionary) });
    console.log(`Menu updated to language: ${language}`);
  } catch (failure) {
    console.error("Failed to update menu:", failure);
  }
}

const MENU_REQUESTS: Record<string, string> = {
  "menu:about": "show:about",
  "menu:new-tab": "open:new-tab",
  "menu:box": "open:location",
  "menu:sidebar": "toggle:sidebar",
  "menu:preferences": "navigate:settings",
};

export function registerMenuEvents(): void {
  for (const [event, request] of Object.entries(MENU_REQUESTS)) {
    subscribe(event, () => {
      if (event === "menu:about") console.log("About menu clicked");
      if (event === "menu:preferences") console.log("Preferences menu clicked");
      window.dispatchEvent(new CustomEvent(request));
    });
  }
  console.log("Menu event handlers registered");
}

export function followLanguage(mainPage: boolean): void {
  const apply = (language: string) => {
    tellChatLanguage(language);
    if (mainPage) updateMenu(language);
  };
  if (i18next.isInitialized) apply(i18next.language);
  i18next.on("languageChanged", apply);
  // Another page of the same application may have told the core its own
  // language since; the page the person turns to tells its own again.
  const active = () => {
    if (document.visibilityState === "visible" && i18next.isInitialized) tellChatLanguage(i18next.language);
  };
  window.addEventListener("focus", active);
  document.addEventListener("visibilitychange", active);
}

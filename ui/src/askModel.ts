// The model chosen to answer questions, kept in local storage under one key:
// the models view writes it and every answer reads it. Storage that cannot be
// read counts as no choice, so the service picks.
export const ASK_MODEL_KEY = "ask-model";

export function readAskModel(): string {
  try {
    return localStorage.getItem(ASK_MODEL_KEY) ?? "";
  } catch {
    return "";
  }
}

export function writeAskModel(id: string): void {
  try {
    if (id) localStorage.setItem(ASK_MODEL_KEY, id);
    else localStorage.removeItem(ASK_MODEL_KEY);
  } catch {
    // The choice then lasts only while the view shows it.
  }
}

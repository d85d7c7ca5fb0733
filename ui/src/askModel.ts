// The model chosen to answer questions, kept in local storage under one key:
// the models view writes it and every answer reads it. Storage that cannot be
// read counts as no choice, so the service picks. Which answerer that choice
// comes to is the core's word (`ask_choices` marks it), read by the models
// view and the question view alike, so both name the one that answers.
import { invoke } from "./bridge";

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

// One answerer as the core offers it: `at` is "" on this machine; `chosen`
// is absent from a core that does not mark the one it picks.
export interface Choice {
  id: string;
  label: string;
  at: string;
  chosen?: boolean;
}

type Loose = Record<string, unknown>;
const isObject = (value: unknown): value is Loose => value !== null && typeof value === "object" && !Array.isArray(value);
const textOf = (value: unknown) => (typeof value === "string" ? value : "");

export function readChoices(value: unknown): Choice[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter(isObject)
    .map((raw) => {
      const choice: Choice = { id: textOf(raw.id), label: textOf(raw.label), at: textOf(raw.at) };
      if (typeof raw.chosen === "boolean") choice.chosen = raw.chosen;
      return choice;
    })
    .filter((choice) => choice.id !== "");
}

// The id of the answerer that answers: the core's mark when it gives marks
// (none marked: nothing answers), else the stored id while it is offered,
// else the first choice. A stored id the core no longer offers is not
// rewritten: the server may be back next time.
export function effectiveSelection(selected: string, choices: readonly Choice[]): string {
  if (choices.some((choice) => choice.chosen !== undefined)) return choices.find((choice) => choice.chosen)?.id ?? "";
  if (selected && choices.some((choice) => choice.id === selected)) return selected;
  return choices[0]?.id ?? "";
}

// The choices with the stored choice's answerer marked.
export async function askChoices(): Promise<Choice[]> {
  return readChoices(await invoke("ask_choices", { model: readAskModel() || null }));
}

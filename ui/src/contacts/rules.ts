// The contacts view's pure rules: reading a list from the core, the order
// the rows are shown in and each row's badge letter and shown name.

export interface Person {
  account_id: string;
  name: string;
  handle: string;
  starred: boolean;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

// A list from the core, with anything that is not a person's row left out.
export function people(value: unknown): Person[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value
    .filter((row): row is Record<string, unknown> => typeof row === "object" && row !== null)
    .map((row) => ({ account_id: text(row.account_id), name: text(row.name), handle: text(row.handle), starred: row.starred === true }));
}

// Starred first, then by name as the page's language orders names.
export function ordered(list: Person[], locale: string): Person[] {
  const collator = new Intl.Collator(locale);
  return [...list].sort((a, b) => Number(b.starred) - Number(a.starred) || collator.compare(a.name, b.name));
}

// The first character of the name, else of the handle, else "?", upper-cased.
export function badge(person: Pick<Person, "name" | "handle">): string {
  const first = [...(person.name || person.handle)][0];
  return first === undefined ? "?" : first.toUpperCase();
}

export const shownName = (person: Pick<Person, "name" | "handle">) => person.name || person.handle;

// The box's file and reading search. Every search carries a sequence number
// that starts at the page's load time, so the core can answer an overtaken
// search with "superseded" instead of its rows.
import { invoke } from "../bridge";
import { rowsFromHits, rowsFromReadings, validHits, type Reading, type Row, type Wording } from "./rules";

let seq = Date.now();

export function nextSeq(): number {
  seq += 1;
  return seq;
}

export const SUPERSEDED = "superseded";

// The reading rows of a `reads_search` answer; anything else is dropped.
export function readings(answer: unknown): Reading[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter((item): item is Reading => item !== null && typeof item === "object" && typeof item.url === "string");
}

export async function searchBox(query: string, wording: Wording, locale?: string): Promise<Row[]> {
  const [hits, read] = await Promise.all([
    invoke("box_search", { query, limit: 12, seq: nextSeq() }),
    invoke("reads_search", { query }).catch(() => []),
  ]);
  return [...rowsFromHits(validHits(hits), wording, locale), ...rowsFromReadings(readings(read), wording)];
}

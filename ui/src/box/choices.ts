// Puts the box's choice list together from what is typed, what was found,
// the held files, the open web page and the web look-up.
import { addressToOpen, looksLikeAddress } from "../address";
import { boxChords } from "./keys";
import { LANES, laneOrder, matchCommands, matchViews, type Lane, type Named, type Row } from "./rules";

export type Translate = (key: string, values?: Record<string, unknown>) => string;

export interface Page {
  url: string;
  title: string;
}

export interface WebLink {
  title?: string;
  url?: string;
  site?: string;
  published?: string;
  snippet?: string;
}

export interface WebQuote {
  symbol?: string;
  price?: number | string;
  currency?: string;
  source?: string;
  as_of?: string;
  url?: string;
}

export interface WebResult {
  q: string;
  links: WebLink[];
  quotes: WebQuote[];
}

export interface ChoiceInput {
  query: string;
  rows: Row[];
  current: boolean;
  held: string[];
  page?: Page;
  views: Named<string>[];
  viewTitle: (id: string) => string;
  web?: WebResult;
  webSearching: boolean;
  languageTag: string;
}

export const fileName = (path: string) => path.split(/[/\\]/).filter(Boolean).pop() ?? path;

function heldChoices(input: ChoiceInput, t: Translate): Row[] {
  const name = input.held.length === 1 ? fileName(input.held[0]) : String(input.held.length);
  const query = input.query || undefined;
  return [
    { id: "held-ask", kind: "heldAsk", lane: "ask", title: t("box.held.ask", { name }), subtitle: query ?? t("box.held.askDefault") },
    { id: "held-related", kind: "heldRelated", lane: "mine", title: t("box.held.related") },
    { id: "held-keep", kind: "heldKeep", lane: "keep", title: t("box.held.keep"), subtitle: query },
    { id: "held-open", kind: "heldOpen", lane: "go", title: t("box.held.open", { name }) },
  ];
}

function emptyChoices(input: ChoiceInput, t: Translate): Row[] {
  const page: Row[] = input.page
    ? [{ id: "keep-page", kind: "keepPage", lane: "keep", title: t("box.keepPage", { title: input.page.title }), subtitle: input.page.url }]
    : [];
  const hints = LANES.map((lane): Row => ({
    id: `hint-${lane}`, kind: "hint", lane, title: t(`box.can.${lane}`, { newLine: boxChords().newLine }), subtitle: t(`box.example.${lane}`),
  }));
  const views = input.views.map((view): Row => ({ id: `app-${view.id}`, kind: "app", lane: "go", title: input.viewTitle(view.id), view: view.id }));
  return [...page, ...hints, ...views];
}

function worldRows(web: WebResult, t: Translate): Row[] {
  const section = t("box.fromTheWeb");
  const quotes = web.quotes.map((quote, index): Row => {
    const hour = quote.as_of && quote.as_of.length >= 16 ? `${quote.as_of.slice(11, 16)} UTC` : "";
    return {
      id: `quote-${index}`, kind: "world", lane: "web", section, url: quote.url,
      title: [quote.symbol, quote.price, quote.currency].filter((part) => part !== undefined && part !== "").join(" "),
      subtitle: [quote.source, hour].filter(Boolean).join(" · "),
    };
  });
  const links = web.links.map((link, index): Row => ({
    id: `link-${index}`, kind: "world", lane: "web", section, url: link.url, title: link.title ?? link.url ?? "",
    subtitle: [link.site, link.published?.slice(0, 10)].filter(Boolean).join(" · "), snippet: link.snippet,
  }));
  return [...quotes, ...links];
}

function laneChoices(lane: Lane, input: ChoiceInput, named: { commands: Row[]; views: Row[] }, t: Translate): Row[] {
  const words = input.query;
  switch (lane) {
    case "go":
      return [...named.commands, ...named.views];
    case "mine":
      if (!input.current || input.rows.length === 0) return [];
      return [
        { id: "search", kind: "search", lane: "mine", title: t("box.searchHere", { words }), subtitle: t("box.found", { count: input.rows.length }) },
        ...input.rows,
      ];
    case "web": {
      const url = addressToOpen(words, input.languageTag);
      if (!url) return [];
      const address = looksLikeAddress(words);
      const found = !address && input.web?.q === words ? worldRows(input.web, t) : [];
      const title = address
        ? t("box.open", { address: words })
        : t(input.webSearching ? "box.searchingWeb" : "box.searchWeb", { words });
      return [...found, { id: "web", kind: "web", lane: "web", title, url }];
    }
    case "ask":
      return input.page
        ? [{ id: "ask-page", kind: "askPage", lane: "ask", title: t("box.askPage", { words }), subtitle: input.page.title }]
        : [{ id: "ask", kind: "ask", lane: "ask", title: t("box.ask", { words }) }];
    case "keep": {
      const keep: Row = { id: "keep", kind: "keep", lane: "keep", title: t("box.keep", { words }) };
      if (!input.page) return [keep];
      return [{ id: "keep-page-note", kind: "keepPage", lane: "keep", title: t("box.keepPageNote", { words }), subtitle: input.page.url }, keep];
    }
  }
}

export function buildChoices(input: ChoiceInput, t: Translate): Row[] {
  if (input.held.length > 0) return heldChoices(input, t);
  if (!input.query) return emptyChoices(input, t);
  const commands = matchCommands(input.query).map((id): Row => ({ id: `command-${id}`, kind: "command", lane: "go", title: t(`box.cmd.${id}.name`), command: id }));
  const views = matchViews(input.query, input.views).map((id): Row => ({ id: `app-${id}`, kind: "app", lane: "go", title: input.viewTitle(id), view: id }));
  const found = input.current ? input.rows.length : 0;
  const ordered = laneOrder(input.query, commands.length + views.length, found, true);
  const lanes = input.current ? ordered : ordered.filter((lane) => lane === "go" || (lane === "web" && looksLikeAddress(input.query)));
  return lanes.flatMap((lane) => laneChoices(lane, input, { commands, views }, t));
}

// The text after the Enter key's name telling what Enter does with the first choice.
export function enterDoes(first: Row | undefined, t: Translate): string {
  if (!first || first.kind === "hint") return "";
  if (first.kind === "command") return t(`box.cmd.${first.command}.does`);
  return t(`box.does.${first.kind}`, { title: first.title });
}

export interface ChoseRecord {
  typed: string;
  first_lane: string;
  chosen_lane: string;
  place: number;
  how: string;
  on_page: boolean;
  meaning_first: string | null;
}

export function choseRecord(
  query: string, choices: Row[], chosen: Row, how: string, onPage: boolean, meaning?: { typed: string; lane: string },
): ChoseRecord {
  const place = choices.findIndex((choice) => choice.id === chosen.id);
  return {
    typed: query,
    first_lane: choices[0]?.lane ?? "",
    chosen_lane: chosen.lane,
    place: Math.max(place, 0),
    how,
    on_page: onPage,
    meaning_first: meaning && meaning.typed === query ? meaning.lane : null,
  };
}

// One question view's state and its talk with the core, apart from drawing so
// that the whole road of a question can be driven without a page. Every
// look-up raises the generation; a reply that comes back for an older one is
// dropped. Every answer of the view is asked and stopped under one turn id.
import { addressToOpen, searchLanguageTag } from "../address";
import { askChoices, effectiveSelection, readAskModel } from "../askModel";
import { emit, invoke, quietly, subscribe, type Release } from "../bridge";
import { currentLanguage, textIn } from "../i18n";
import { newSearchId, type Kept, type Story as SavedStory } from "../searches";
import {
  hitsFor, lastEarlier, matchingStories, openingOf, otherDevices, pageFact, readAnswerer, readCounted, readFact,
  readFacts, readPages, readStories, readThoughts, sendFailureKey, storyOf, wordAnswerError,
  type Answerer, type DeviceHits, type EarlierTurn, type Fact, type KeptPage, type Result, type Story, type StoredTurn,
  type Target, type Thought,
} from "./rules";

export interface Opened {
  question?: string;
  onPage: boolean;
  answer: boolean;
  files: string[];
  kept?: Kept;
  onKeep?: (question: string, story: SavedStory) => void;
}

export interface Sending {
  path: string;
  note?: string;
  menu?: Target[];
}

export interface QuestionState {
  input: string;
  question: string;
  result: Result | null;
  pages: KeptPage[];
  answer: string;
  answeredBy: Answerer | null;
  error: string;
  looking: boolean;
  answering: boolean;
  started: boolean;
  earlier: EarlierTurn[];
  stored: StoredTurn[];
  deviceHits: Record<string, DeviceHits>;
  fetched: string[];
  teamUnread: number;
  hasAnswerers: boolean;
  freshPaths: string[];
  stories: Story[];
  thoughts: { thought: Thought; story?: Story }[];
  sending?: Sending;
}

const language = () => currentLanguage() ?? "en";

// The fields whose change hands a finished turn to the saved search again.
const KEEP_FIELDS = ["started", "looking", "answering", "result", "question", "pages", "answeredBy"] as const;

export class QuestionSession {
  readonly turnId = newSearchId();
  private state: QuestionState;
  private generation = 0;
  private accepting = false;
  private hitsQuery = "";
  private sendBusy = false;
  private closed = false;
  private readonly watchers = new Set<() => void>();
  private readonly releases: Release[];
  private readonly keepQuestion: string;

  constructor(private readonly opened: Opened) {
    this.state = {
      input: "", question: "", result: null, pages: [], answer: "", answeredBy: null, error: "",
      looking: false, answering: false, started: false, earlier: [], stored: [], deviceHits: {}, fetched: [],
      teamUnread: 0, hasAnswerers: false, freshPaths: [], stories: [], thoughts: [],
    };
    this.keepQuestion = (opened.kept?.question || opened.question || "").trim();
    this.releases = [
      subscribe("ask-answer", (payload) => this.piece(payload)),
      subscribe("velk-device-hits", (payload) => this.deviceHits(payload)),
    ];
    this.askChoices();
    if (opened.kept) this.reopen(opened.kept);
    else if (opened.question?.trim()) void this.lookUp(opened.question, { page: opened.onPage, answerNow: opened.answer });
  }

  // For useSyncExternalStore.
  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  close(): void {
    if (this.closed) return;
    this.closed = true;
    quietly(invoke("ask_stop", { turn: this.turnId }));
    for (const release of this.releases) release();
    this.watchers.clear();
  }

  setInput(input: string): void {
    this.update({ input });
  }

  async lookUp(text?: string, flags: { page?: boolean; answerNow?: boolean; repeat?: boolean } = {}): Promise<void> {
    const given = text !== undefined;
    const query = (text ?? this.state.input).trim();
    if (!query || this.state.looking) return;
    const generation = ++this.generation;
    this.accepting = false;
    quietly(invoke("ask_stop", { turn: this.turnId }));
    const { result, question, answer, pages, answeredBy } = this.state;
    const moved = !flags.repeat && result && question;
    this.update({
      started: true, answering: false, error: "", looking: true, answer: "", result: null, answeredBy: null,
      deviceHits: {}, pages: [], question: query, input: "",
      earlier: moved ? [...this.state.earlier, { question, answer }] : this.state.earlier,
      stored: moved ? [...this.state.stored, { question, facts: result.facts, counted: result.counted, pages, answer, answeredBy }] : this.state.stored,
    });
    this.hitsQuery = query;
    const current = () => generation === this.generation && !this.closed;

    invoke("pages_search", { query }).then((list) => current() && this.update({ pages: readPages(list) }), () => undefined);
    // The paired devices answer later with velk-device-hits; how many were asked changes nothing here.
    quietly(invoke("velk_search_devices", { query }));
    const files = given ? this.opened.files : [];
    const [asked, page, dropped] = await Promise.all([
      invoke("ask", { question: query }).then((answer) => ({ answer }), () => undefined),
      flags.page ? invoke("web_read").then(pageFact, () => undefined) : undefined,
      Promise.all(files.map((path) => invoke("file_fact", { path }).then(readFact, () => undefined))),
    ]);
    if (!current()) return;
    if (!asked) {
      this.update({ result: { facts: [], counted: null }, looking: false });
      return;
    }
    const reply = (asked.answer ?? {}) as { facts?: unknown; counted?: unknown };
    const facts = [...dropped.filter((fact): fact is Fact => fact !== undefined), ...(page ? [page] : []), ...readFacts(reply.facts)];
    // The answer starts before looking ends, so no half-done turn is kept in between.
    this.update({ result: { facts, counted: readCounted(reply.counted) } });
    if (given && flags.answerNow) void this.answer();
    this.update({ looking: false });
  }

  // "Search again" on a reopened saved search: the same question, not answered at once.
  searchAgain(): void {
    void this.lookUp(this.state.question || this.opened.kept?.question || "", { repeat: true, page: this.opened.onPage });
  }

  async answer(): Promise<void> {
    const { question, result, earlier } = this.state;
    if (!result) return;
    const generation = this.generation;
    this.accepting = true;
    this.update({ started: true, answer: "", error: "", answering: true });
    try {
      const by = await invoke("ask_answer", {
        question, facts: result.facts, earlier: lastEarlier(earlier), model: readAskModel() || null, turn: this.turnId,
      });
      if (generation === this.generation) this.update({ answeredBy: readAnswerer(by) });
    } catch (failure) {
      if (generation !== this.generation) return;
      this.accepting = false;
      this.update({ answering: false, error: wordAnswerError(failure, language()) });
    }
  }

  // The service ends the stream with a done piece, which ends answering.
  stop(): void {
    quietly(invoke("ask_stop", { turn: this.turnId }));
  }

  searchTheWeb(): void {
    const url = addressToOpen(this.state.question, searchLanguageTag());
    if (url) window.dispatchEvent(new CustomEvent("velk-open-page", { detail: { url } }));
  }

  openPage(url: string): void {
    window.dispatchEvent(new CustomEvent("velk-open-page", { detail: { url } }));
  }

  openStory(story: Story | undefined): void {
    quietly(emit("velk-layer", { go: story ? "home" : "thoughts" }));
    if (story) window.dispatchEvent(new CustomEvent("velk-open-story", { detail: { id: story.id } }));
  }

  async sendToDevice(path: string): Promise<void> {
    if (this.sendBusy) return;
    this.sendBusy = true;
    const list = await invoke("velk_chat_kept", { key: "devices" }).then(otherDevices, () => []);
    const devices = list.length > 0 ? list : await invoke("velk_chat_devices").then(otherDevices, () => []);
    if (devices.length === 1) return this.deliver(path, devices[0]);
    this.sendBusy = false;
    if (devices.length === 0) this.update({ sending: { path, note: textIn(language(), "home.ask.noOtherDevice") } });
    else this.update({ sending: { path, menu: devices } });
  }

  async deliver(path: string, device: Target): Promise<void> {
    this.sendBusy = true;
    this.update({ sending: { path, note: textIn(language(), "velk.chat.sending") } });
    let note: string;
    try {
      await invoke("velk_device_send_known", { deviceId: device.id, path });
      note = textIn(language(), "home.ask.sentTo", { name: device.name });
    } catch (failure) {
      note = textIn(language(), sendFailureKey(failure));
    }
    this.sendBusy = false;
    this.update({ sending: { path, note } });
  }

  async fetchFromDevice(chatId: string, path: string): Promise<void> {
    if (this.state.fetched.includes(path)) return;
    this.update({ fetched: [...this.state.fetched, path] });
    try {
      await invoke("velk_fetch_from_device", { chatId, path });
    } catch {
      this.update({ fetched: this.state.fetched.filter((asked) => asked !== path) });
    }
  }

  private reopen(kept: Kept): void {
    const { current, stored, freshPaths } = openingOf(kept);
    this.update({
      question: current.question, result: { facts: current.facts, counted: current.counted }, pages: current.pages,
      answer: current.answer, answeredBy: current.answeredBy, stored, freshPaths,
      earlier: stored.map(({ question, answer }) => ({ question, answer })),
    });
    if (kept.fresh.length > 0) quietly(invoke("search_seen", { id: kept.id }));
  }

  private piece(payload: unknown): void {
    const piece = (payload ?? {}) as { turn?: unknown; text?: unknown; done?: unknown; failed?: unknown };
    if (String(piece.turn ?? "") !== this.turnId || !this.accepting) return;
    let answer = this.state.answer + (typeof piece.text === "string" ? piece.text : "");
    if (piece.failed) answer += `${answer ? "\n" : ""}${textIn(language(), "home.ask.failed")}`;
    if (piece.done) this.accepting = false;
    this.update(piece.done ? { answer, answering: false } : { answer });
  }

  private deviceHits(payload: unknown): void {
    const hits = hitsFor(payload, this.hitsQuery);
    if (hits) this.update({ deviceHits: { ...this.state.deviceHits, [hits.chatId]: hits } });
  }

  private askChoices(): void {
    askChoices().then(
      (choices) => !this.closed && this.update({ hasAnswerers: effectiveSelection(readAskModel(), choices) !== "" }),
      () => undefined,
    );
  }

  // What depends on the question alone; answers for an older question are dropped.
  private questionChanged(question: string): void {
    this.askChoices();
    this.update({ teamUnread: 0, stories: [], thoughts: [] });
    if (!question.trim()) return;
    const still = () => this.state.question === question && !this.closed;
    invoke("team_unread").then(
      (count) => still() && this.update({ teamUnread: typeof count === "number" ? count : 0 }),
      () => undefined,
    );
    Promise.all([
      invoke("thoughts_found", { query: question }).then(readThoughts, () => []),
      invoke("board_kept").then(readStories, () => []),
    ]).then(([found, board]) => {
      if (!still()) return;
      const thoughts = found.map((thought) => ({ thought, story: storyOf(thought, board) }));
      this.update({ stories: matchingStories(question, board), thoughts });
    });
  }

  private update(change: Partial<QuestionState>): void {
    if (this.closed) return;
    const before = this.state;
    this.state = { ...before, ...change };
    if (this.state.question !== before.question) this.questionChanged(this.state.question);
    if (KEEP_FIELDS.some((field) => this.state[field] !== before[field])) this.keep();
    for (const watcher of [...this.watchers]) watcher();
  }

  private keep(): void {
    const { started, looking, answering, result, question, pages, answer, answeredBy, stored } = this.state;
    if (!started || looking || answering || !result || !question || !this.opened.onKeep) return;
    const turns = [...stored, { question, facts: result.facts, counted: result.counted, pages, answer, answeredBy }];
    this.opened.onKeep(this.keepQuestion || question, this.opened.onPage ? { turns, onPage: true } : { turns });
  }
}

// The person's chats on Velk: the account line, the chat list (kept copy at
// once, then fresh) with its filters, badges and typing marks, a search over
// every message, and the picker that starts a direct chat or a group. An open
// chat shows the conversation pane. Every name and line here comes from
// outside and is drawn as text only.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke, subscribe } from "../bridge";
import { people, shownName, type Person } from "../contacts/rules";
import { word } from "../wording";
import { WindowedList } from "../WindowedList";
import { ChatPane } from "./ChatPane";
import { ExportRow } from "./ExportRow";
import {
  FILTERS, badgeCount, chatRows, expired, filtered, fixedRow, hitRow, isTyping, provisional, rowFor, searchPage,
  shownRow, timeLabel, typingUntil, TYPING_TIMER_MS, type ChatRow, type Filter, type Hit,
} from "./rules";

type AccountState = { state: "loading" } | { state: "signedIn"; name: string } | { state: "failed"; why: string };
interface Found extends Person { me: boolean; contact: boolean }

// The marks are the same in every language.
const BOT_MARK = "BOT";
const composing = (event: KeyboardEvent) => event.nativeEvent.isComposing;
const dim = "text-sm text-[var(--fg-secondary)]";
// Rows' heights before they are drawn and measured.
const CHAT_ROW_PX = 56;
const PICKER_ROW_PX = 32;
const HIT_ROW_PX = 52;

export function ChatsView({ active, fixedChat }: { active: boolean; fixedChat?: string }) {
  const { t } = useTranslation();
  const [account, setAccount] = useState<AccountState>({ state: "loading" });
  const [notice, setNotice] = useState("");
  const [rows, setRows] = useState<ChatRow[]>();
  const [listError, setListError] = useState("");
  const [loadStamp, setLoadStamp] = useState(0);
  const [reloads, setReloads] = useState(0);
  const [filter, setFilter] = useState<Filter>("all");
  const [readMarks] = useState(() => new Map<string, number>());
  const [typing, setTyping] = useState(() => new Map<string, number>());
  const [open, setOpen] = useState<ChatRow>();
  const [foundSeq, setFoundSeq] = useState<number>();
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<Hit[]>();
  const [cursor, setCursor] = useState("");
  const [searchError, setSearchError] = useState("");
  const [searching, setSearching] = useState(false);
  const [contacts, setContacts] = useState<Person[]>();
  const [findQuery, setFindQuery] = useState("");
  const [found, setFound] = useState<Found>();
  const [pickerError, setPickerError] = useState("");
  const [groupMode, setGroupMode] = useState(false);
  const [chosen, setChosen] = useState<string[]>([]);
  const [title, setTitle] = useState("");
  const [making, setMaking] = useState(false);
  const started = useRef(false);
  const mounted = useRef(true);
  const generation = useRef(0);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const signedIn = account.state === "signedIn";
  const reload = () => setReloads((n) => n + 1);
  const close = () => {
    setOpen(undefined);
    setFoundSeq(undefined);
  };

  useEffect(() => () => {
    mounted.current = false;
    timers.current.forEach(clearTimeout);
  }, []);

  const askAccount = useCallback(() => {
    setAccount({ state: "loading" });
    invoke("velk_chat_account").then((value) => {
      if (!mounted.current || !value || typeof value !== "object") return;
      const shown = value as Record<string, unknown>;
      setAccount({ state: "signedIn", name: String(shown.display_name || shown.account_id || "") });
    }, (failure) => mounted.current && setAccount({ state: "failed", why: word(failure) }));
  }, []);

  useEffect(() => {
    if (!active) return;
    if (!started.current) {
      started.current = true;
      askAccount();
    } else if (listError) reload();
  }, [active]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!signedIn) {
      setRows(undefined);
      return;
    }
    const mine = ++generation.current;
    const current = () => mounted.current && mine === generation.current;
    const start = Date.now();
    invoke("velk_chat_kept", { key: "list" }).then((kept) => {
      const copy = chatRows(kept);
      if (current() && copy) setRows((shown) => shown ?? copy);
    }, () => {});
    invoke("velk_chat_list").then((fresh) => {
      if (!current()) return;
      setRows(chatRows(fresh) ?? []);
      setLoadStamp(start);
      setListError("");
    }, (failure) => current() && setListError(word(failure)));
  }, [signedIn, reloads]);

  useEffect(() => {
    if (!signedIn) return;
    const releases = [
      subscribe("velk-chat-changed", (payload) => {
        const chatId = (payload as { chat_id?: unknown } | null)?.chat_id;
        reload();
        if (typeof chatId === "string") setTyping((marks) => { const next = new Map(marks); next.delete(chatId); return next; });
      }),
      subscribe("velk-chat-typing", (payload) => {
        const chatId = (payload as { chat_id?: unknown } | null)?.chat_id;
        if (typeof chatId !== "string") return;
        setTyping((marks) => new Map(marks).set(chatId, typingUntil(Date.now())));
        const timer = setTimeout(() => {
          timers.current.delete(timer);
          setTyping((marks) => expired(marks, chatId, Date.now()));
        }, TYPING_TIMER_MS);
        timers.current.add(timer);
      }),
      subscribe("velk-chat-signed-out", (payload) => {
        setNotice(typeof payload === "string" ? payload : "");
        close();
        resetPicker();
        setAccount({ state: "loading" });
      }),
    ];
    return () => releases.forEach((release) => release());
  }, [signedIn]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!fixedChat || !rows) return;
    const row = fixedRow(rows, fixedChat);
    if (row && open?.chat_id !== row.chat_id) {
      setOpen(row);
      setFoundSeq(undefined);
    }
  }, [fixedChat, rows]); // eslint-disable-line react-hooks/exhaustive-deps

  const search = (more: boolean) => {
    if (searching || !query.trim()) return;
    setSearching(true);
    setSearchError("");
    invoke("velk_chat_search", more ? { query, cursor } : { query }).then((answer) => {
      const page = searchPage(answer);
      setHits((shown) => (more ? [...(shown ?? []), ...page.hits] : page.hits));
      setCursor(page.cursor);
    }, (failure) => setSearchError(word(failure))).finally(() => setSearching(false));
  };
  const clearSearch = () => {
    setQuery("");
    setHits(undefined);
    setCursor("");
    setSearchError("");
  };

  const loadContacts = () =>
    invoke("velk_chat_contacts").then((list) => setContacts(people(list) ?? []), (failure) => setPickerError(word(failure)));
  const newChat = () => {
    setPickerError("");
    invoke("velk_chat_kept", { key: "contacts" }).then((kept) => {
      const copy = people(kept);
      if (copy) setContacts((shown) => shown ?? copy);
    }, () => {});
    setContacts((shown) => shown ?? []);
    loadContacts();
  };
  const resetPicker = () => {
    setFindQuery("");
    setFound(undefined);
    setContacts(undefined);
    setGroupMode(false);
    setChosen([]);
    setTitle("");
  };
  const find = () => {
    if (!findQuery.trim()) return;
    setPickerError("");
    setFound(undefined);
    invoke("velk_chat_find", { query: findQuery }).then((answer) => {
      const [person] = people([answer]) ?? [];
      const raw = answer as Record<string, unknown>;
      if (person) setFound({ ...person, me: raw.me === true, contact: raw.contact === true });
    }, (failure) => setPickerError(word(failure)));
  };
  const addFound = (person: Found) =>
    invoke("velk_chat_add_contact", { accountId: person.account_id }).then(() => {
      setFound(undefined);
      setFindQuery("");
      loadContacts();
    }, (failure) => setPickerError(word(failure)));
  const choose = (person: Person) => {
    if (groupMode) {
      setChosen((ids) => (ids.includes(person.account_id) ? ids.filter((id) => id !== person.account_id) : [...ids, person.account_id]));
      return;
    }
    invoke("velk_chat_open_with", { accountId: person.account_id }).then((chatId) => {
      const id = String(chatId);
      resetPicker();
      setOpen(rowFor(rows, id, () => provisional(id, "direct", shownName(person))));
      reload();
    }, (failure) => setPickerError(word(failure)));
  };
  const makeGroup = () => {
    setMaking(true);
    setPickerError("");
    invoke("velk_chat_make_group", { title, members: chosen }).then((chatId) => {
      const name = title.trim();
      resetPicker();
      setOpen(provisional(String(chatId), "group", name));
      reload();
    }, (failure) => setPickerError(word(failure))).finally(() => setMaking(false));
  };
  const signOut = () =>
    invoke("velk_chat_sign_out").then((outcome) => {
      setNotice((outcome as { told_server?: unknown } | null)?.told_server === true ? "" : t("velk.signOut.notTold"));
      close();
      resetPicker();
      setAccount({ state: "loading" });
    }, (failure) => setNotice(word(failure)));

  const typingText = (row: ChatRow) => (row.kind === "bot" ? t("velk.chat.working") : t("velk.chat.typing"));
  const now = Date.now();

  return (
    // A fixed chat fills its view's column; the chats list keeps a narrow one of its own.
    <div data-chats className={fixedChat ? "flex min-h-0 flex-1 flex-col" : "mx-auto max-w-xl"}>
      {notice && <p data-notice role="status" className={dim}>{notice}</p>}
      {account.state === "loading" && <p>{t("common.loading")}</p>}
      {account.state === "failed" && (
        <div>
          <p role="alert">{account.why}</p>
          <button onClick={askAccount} className="underline">{t("velk.signIn.again")}</button>
        </div>
      )}
      {signedIn && open && (
        <ChatPane chat={open} fixed={!!fixedChat} active={active} foundSeq={foundSeq}
          typingNote={isTyping(typing, open.chat_id, now) ? typingText(open) : ""}
          onRead={(chatId) => readMarks.set(chatId, Date.now())} onClose={close} onChatChange={setOpen} onListChanged={reload} />
      )}
      {signedIn && !open && contacts && (
        <div data-picker>
          <div className="mb-2 flex items-center gap-2">
            <button onClick={resetPicker} className="underline">{t("velk.chat.back")}</button>
            <h2 className="text-lg font-semibold">{t("velk.new.title")}</h2>
          </div>
          <label className="block text-sm">{t("velk.find.label")}
            <input data-find value={findQuery} onChange={(e) => setFindQuery(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && !composing(e) && find()}
              className="mt-1 block w-full rounded border px-2 py-1" />
          </label>
          {found && (
            <div data-found className="my-2 flex items-center gap-2">
              <span className="flex-1 truncate">{shownName(found)}{found.handle && <span className={dim}> @{found.handle}</span>}</span>
              {found.me ? <span className={dim}>{t("velk.find.you")}</span>
                : found.contact ? <span className={dim}>{t("velk.find.already")}</span>
                : <button onClick={() => addFound(found)} className="underline">{t("velk.find.add")}</button>}
            </div>
          )}
          <WindowedList items={contacts} keyOf={(person) => person.account_id} estimate={PICKER_ROW_PX} label={t("velk.new.title")}>
            {(person) => (
              <button data-contact={person.account_id} aria-pressed={groupMode ? chosen.includes(person.account_id) : undefined}
                onClick={() => choose(person)} className="flex w-full items-center gap-2 px-2 py-1 text-left hover:bg-[var(--bg-secondary)]">
                {groupMode && chosen.includes(person.account_id) && <span aria-hidden>✓</span>}
                <span className="flex-1 truncate">{shownName(person)}</span>
                {person.starred && <span aria-label={t("velk.new.starred")}>★</span>}
                {person.handle && <span className={dim}>@{person.handle}</span>}
              </button>
            )}
          </WindowedList>
          {contacts.length === 0 && <p className={dim}>{t("velk.new.empty")}</p>}
          {contacts.length > 0 && !groupMode && <button onClick={() => setGroupMode(true)} className="mt-2 underline">{t("velk.group.start")}</button>}
          {contacts.length > 0 && groupMode && (
            <div className="mt-2 flex items-end gap-2">
              <label className="flex-1 text-sm">{t("velk.group.name")}
                <input data-group-title value={title} onChange={(e) => setTitle(e.target.value)} className="mt-1 block w-full rounded border px-2 py-1" />
              </label>
              <button data-make-group disabled={making || chosen.length === 0 || !title.trim()} onClick={makeGroup}
                className="rounded border px-3 py-1 disabled:opacity-50">{t("velk.group.make")}</button>
            </div>
          )}
          {pickerError && <p role="alert">{pickerError}</p>}
        </div>
      )}
      {signedIn && !open && !contacts && !fixedChat && (
        <div>
          <div className="mb-2 flex items-center gap-2">
            <input data-search aria-label={t("velk.search.label")} placeholder={t("velk.search.label")} value={query}
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !composing(e)) search(false);
                if (e.key === "Escape") clearSearch();
              }}
              className="flex-1 rounded border px-2 py-1" />
            {(query || hits) && <button aria-label={t("velk.search.clear")} onClick={clearSearch}>✕</button>}
          </div>
          {searchError && <p role="alert">{searchError}</p>}
          {hits ? (
            <div>
              <WindowedList items={hits} keyOf={(hit) => `${hit.chat_id}:${hit.seq}`} estimate={HIT_ROW_PX} label={t("velk.search.results")}>
                {(hit) => (
                  <button data-hit={hit.seq} onClick={() => {
                    setFoundSeq(hit.seq);
                    setOpen(rowFor(rows, hit.chat_id, () => hitRow(hit)));
                  }} className="flex w-full gap-2 px-2 py-1 text-left hover:bg-[var(--bg-secondary)]">
                    <span className="min-w-0 flex-1">
                      <span className={`block truncate ${dim}`}>{hit.chat_name || t("velk.search.otherChat")}</span>
                      <span className="block truncate">{hit.who}: {hit.line}</span>
                    </span>
                    <span className={dim}>{timeLabel(hit.at_ms)}</span>
                  </button>
                )}
              </WindowedList>
              {hits.length === 0 && <p className={dim}>{t("velk.search.none")}</p>}
              {cursor && <button disabled={searching} onClick={() => search(true)} className="underline">{t("velk.search.more")}</button>}
            </div>
          ) : (
            <ChatList rows={rows} filter={filter} onFilter={setFilter} shown={(row) => shownRow(row, readMarks, loadStamp)}
              typingText={(row) => (isTyping(typing, row.chat_id, now) ? typingText(row) : "")} onOpen={setOpen} />
          )}
          {pickerError && <p role="alert">{pickerError}</p>}
          {listError && (
            <p role="alert">{listError} <button onClick={reload} className="underline">{t("velk.list.retry")}</button></p>
          )}
          <div className="mt-4 flex flex-wrap items-center gap-3 border-t pt-3 text-sm">
            <span data-signed-in-as>{t("velk.signedIn.as")} {account.name}</span>
            <button data-new-chat onClick={newChat} className="underline">{t("velk.new.action")}</button>
            <button data-sign-out onClick={signOut} className="underline">{t("velk.signOut.action")}</button>
          </div>
        </div>
      )}
    </div>
  );
}

function ChatList({ rows, filter, onFilter, shown, typingText, onOpen }: {
  rows: ChatRow[] | undefined;
  filter: Filter;
  onFilter: (filter: Filter) => void;
  shown: (row: ChatRow) => ChatRow;
  typingText: (row: ChatRow) => string;
  onOpen: (row: ChatRow) => void;
}) {
  const { t } = useTranslation();
  if (!rows) return null;
  const kept = filtered(rows, filter).map(shown);
  return (
    <div>
      <div role="tablist" aria-label={t("velk.filter.label")} className="mb-2 flex gap-1">
        {FILTERS.map((id) => (
          <button key={id} role="tab" aria-selected={filter === id} data-filter={id} onClick={() => onFilter(id)}
            className={`rounded px-2 py-0.5 text-sm ${filter === id ? "bg-[var(--bg-secondary)] font-semibold" : ""}`}>
            {t(`velk.filter.${id}`)}
          </button>
        ))}
      </div>
      <WindowedList items={kept} keyOf={(row) => row.chat_id} estimate={CHAT_ROW_PX} label={t("velk.chat.back")}>
        {(row) => (
          <button data-chat={row.chat_id} onClick={() => onOpen(row)}
            className="flex w-full gap-2 rounded px-2 py-1.5 text-left hover:bg-[var(--bg-secondary)]">
            <span className="min-w-0 flex-1">
              <span className="block truncate">
                {row.name}
                {row.kind === "bot" && <span className="ml-1 text-xs">{BOT_MARK}</span>}
                {row.pinned && <span aria-label={t("velk.listing.pinned")} className="ml-1">📌</span>}
                {row.muted && <span aria-label={t("velk.listing.muted")} className="ml-1">🔕</span>}
              </span>
              <span data-line className="block truncate text-sm text-[var(--fg-secondary)]">{typingText(row) || row.line}</span>
            </span>
            <span className="flex flex-col items-end text-xs text-[var(--fg-secondary)]">
              <span>{timeLabel(row.at_ms)}</span>
              {row.mentioned && <span aria-label={t("velk.list.mentioned")}>@</span>}
              {row.unread > 0 && (
                <span data-unread aria-label={t("velk.list.unread")} className="rounded-full bg-[var(--known-accent)] px-1.5 text-white">
                  {badgeCount(row.unread)}
                </span>
              )}
            </span>
          </button>
        )}
      </WindowedList>
      {rows.length > 0 && kept.length === 0 && <p className="text-sm text-[var(--fg-secondary)]">{t("velk.filter.none")}</p>}
      {rows.length === 0 && <p className="text-sm text-[var(--fg-secondary)]">{t("velk.list.empty")}</p>}
      <ExportRow />
    </div>
  );
}

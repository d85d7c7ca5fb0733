// The person's chats on Velk: the account line, the chat list (kept copy at
// once, then fresh) with its filters, badges and typing marks, a search over
// every message, and the picker that starts a direct chat or a group. An open
// chat shows the conversation pane. Every name and line here comes from
// outside and is drawn as text only. The state and the core's calls live in
// the view's store; this draws it.
import { useEffect, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { shownName } from "../contacts/rules";
import { WindowedList } from "../WindowedList";
import { ChatPane } from "./ChatPane";
import { ExportRow } from "./ExportRow";
import { FILTERS, badgeCount, filtered, isTyping, shownRow, timeLabel, type ChatRow, type Filter } from "./rules";
import { ChatsStore } from "./store";

// The marks are the same in every language.
const BOT_MARK = "BOT";
const composing = (event: KeyboardEvent) => event.nativeEvent.isComposing;
const dim = "text-sm text-[var(--fg-secondary)]";
// Rows' heights before they are drawn and measured.
const CHAT_ROW_PX = 56;
const PICKER_ROW_PX = 32;
const HIT_ROW_PX = 52;

export function ChatsView({ active, fixedChat }: { active: boolean; fixedChat?: string }) {
  const [store, setStore] = useState<ChatsStore>();
  useEffect(() => {
    const owned = new ChatsStore();
    setStore(owned);
    return () => owned.close();
  }, []);
  return store ? <Chats store={store} active={active} fixedChat={fixedChat} /> : null;
}

function Chats({ store, active, fixedChat }: { store: ChatsStore; active: boolean; fixedChat?: string }) {
  const { t } = useTranslation();
  useEffect(() => store.setActive(active), [store, active]);
  useEffect(() => store.setFixed(fixedChat), [store, fixedChat]);
  const state = useSyncExternalStore(store.watch, store.snapshot);
  const { account, rows, listError, loadStamp, readMarks, filter, typing, open, foundSeq, query, hits, cursor, searchError, searching,
    contacts, findQuery, found, pickerError, groupMode, chosen, title, making } = state;
  const notice = state.notTold ? t("velk.signOut.notTold") : state.notice;
  const signedIn = account.state === "signedIn";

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
          <button onClick={() => store.askAccount()} className="underline">{t("velk.signIn.again")}</button>
        </div>
      )}
      {signedIn && open && (
        <ChatPane chat={open} fixed={!!fixedChat} active={active} foundSeq={foundSeq}
          typingNote={isTyping(typing, open.chat_id, now) ? typingText(open) : ""}
          onRead={(chatId) => store.markRead(chatId)} onClose={() => store.closeChat()} onChatChange={(row) => store.changeOpen(row)}
          onListChanged={() => store.reload()} />
      )}
      {signedIn && !open && contacts && (
        <div data-picker>
          <div className="mb-2 flex items-center gap-2">
            <button onClick={() => store.resetPicker()} className="underline">{t("velk.chat.back")}</button>
            <h2 className="text-lg font-semibold">{t("velk.new.title")}</h2>
          </div>
          <label className="block text-sm">{t("velk.find.label")}
            <input data-find value={findQuery} onChange={(e) => store.setFindQuery(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && !composing(e) && store.find()}
              className="mt-1 block w-full rounded border px-2 py-1" />
          </label>
          {found && (
            <div data-found className="my-2 flex items-center gap-2">
              <span className="flex-1 truncate">{shownName(found)}{found.handle && <span className={dim}> @{found.handle}</span>}</span>
              {found.me ? <span className={dim}>{t("velk.find.you")}</span>
                : found.contact ? <span className={dim}>{t("velk.find.already")}</span>
                : <button onClick={() => store.addFound(found)} className="underline">{t("velk.find.add")}</button>}
            </div>
          )}
          <WindowedList items={contacts} keyOf={(person) => person.account_id} estimate={PICKER_ROW_PX} label={t("velk.new.title")}>
            {(person) => (
              <button data-contact={person.account_id} aria-pressed={groupMode ? chosen.includes(person.account_id) : undefined}
                onClick={() => store.choose(person)} className="flex w-full items-center gap-2 px-2 py-1 text-left hover:bg-[var(--bg-secondary)]">
                {groupMode && chosen.includes(person.account_id) && <span aria-hidden>✓</span>}
                <span className="flex-1 truncate">{shownName(person)}</span>
                {person.starred && <span aria-label={t("velk.new.starred")}>★</span>}
                {person.handle && <span className={dim}>@{person.handle}</span>}
              </button>
            )}
          </WindowedList>
          {contacts.length === 0 && <p className={dim}>{t("velk.new.empty")}</p>}
          {contacts.length > 0 && !groupMode && <button onClick={() => store.startGroup()} className="mt-2 underline">{t("velk.group.start")}</button>}
          {contacts.length > 0 && groupMode && (
            <div className="mt-2 flex items-end gap-2">
              <label className="flex-1 text-sm">{t("velk.group.name")}
                <input data-group-title value={title} onChange={(e) => store.setTitle(e.target.value)} className="mt-1 block w-full rounded border px-2 py-1" />
              </label>
              <button data-make-group disabled={making || chosen.length === 0 || !title.trim()} onClick={() => store.makeGroup()}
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
              onChange={(e) => store.setQuery(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !composing(e)) store.search(false);
                if (e.key === "Escape") store.clearSearch();
              }}
              className="flex-1 rounded border px-2 py-1" />
            {(query || hits) && <button aria-label={t("velk.search.clear")} onClick={() => store.clearSearch()}>✕</button>}
          </div>
          {searchError && <p role="alert">{searchError}</p>}
          {hits ? (
            <div>
              <WindowedList items={hits} keyOf={(hit) => `${hit.chat_id}:${hit.seq}`} estimate={HIT_ROW_PX} label={t("velk.search.results")}>
                {(hit) => (
                  <button data-hit={hit.seq} onClick={() => store.openHit(hit)} className="flex w-full gap-2 px-2 py-1 text-left hover:bg-[var(--bg-secondary)]">
                    <span className="min-w-0 flex-1">
                      <span className={`block truncate ${dim}`}>{hit.chat_name || t("velk.search.otherChat")}</span>
                      <span className="block truncate">{hit.who}: {hit.line}</span>
                    </span>
                    <span className={dim}>{timeLabel(hit.at_ms)}</span>
                  </button>
                )}
              </WindowedList>
              {hits.length === 0 && <p className={dim}>{t("velk.search.none")}</p>}
              {cursor && <button disabled={searching} onClick={() => store.search(true)} className="underline">{t("velk.search.more")}</button>}
            </div>
          ) : (
            <ChatList rows={rows} filter={filter} onFilter={(next) => store.setFilter(next)} shown={(row) => shownRow(row, readMarks, loadStamp)}
              typingText={(row) => (isTyping(typing, row.chat_id, now) ? typingText(row) : "")} onOpen={(row) => store.openChat(row)} />
          )}
          {pickerError && <p role="alert">{pickerError}</p>}
          {listError && (
            <p role="alert">{listError} <button onClick={() => store.reload()} className="underline">{t("velk.list.retry")}</button></p>
          )}
          <div className="mt-4 flex flex-wrap items-center gap-3 border-t pt-3 text-sm">
            <span data-signed-in-as>{t("velk.signedIn.as")} {account.name}</span>
            <button data-new-chat onClick={() => store.newChat()} className="underline">{t("velk.new.action")}</button>
            <button data-sign-out onClick={() => store.signOut()} className="underline">{t("velk.signOut.action")}</button>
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

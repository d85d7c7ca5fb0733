// One open chat: its header with the listing toggles and a group's members,
// the history paged back, each message as a bubble with its attachment,
// card, buttons and reactions, the messages being sent, and the composer
// with replies, edits, mentions, typing notices and files. Everything the
// service sends is drawn as text; previews only as inline JPEGs. The state
// and the core's calls live in the pane's store; here are the drawing, the
// scroll that follows the newest line and the windowed list.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { StepUpPrompt } from "../passwords/StepUpPrompt";
import { useWindowed } from "../useWindowed";
import { Bubble } from "./Bubble";
import { atBottom, replyBanner, suggestions, type Line, type Suggestion } from "./paneRules";
import { PaneStore } from "./paneStore";
import { pendingNow, watchPending } from "./pending";
import type { ChatRow } from "./rules";

const BOT_MARK = "BOT";
const dim = "text-sm text-[var(--fg-secondary)]";
const link = "underline disabled:opacity-50";
// A one-line bubble with its time and actions, before it is drawn and measured.
const LINE_PX = 68;

export interface PaneProps {
  chat: ChatRow;
  fixed: boolean;
  active: boolean;
  foundSeq?: number;
  typingNote: string;
  onRead: (chatId: string) => void;
  onClose: () => void;
  onChatChange: (chat: ChatRow) => void;
  onListChanged: () => void;
}

export function ChatPane(props: PaneProps) {
  const [store, setStore] = useState<PaneStore>();
  useEffect(() => {
    const owned = new PaneStore();
    setStore(owned);
    return () => owned.close();
  }, []);
  return store ? <Pane store={store} {...props} /> : null;
}

function Pane({ store, chat, fixed, active, foundSeq, typingNote, onRead, onClose, onChatChange, onListChanged }: PaneProps & { store: PaneStore }) {
  const { t } = useTranslation();
  const chatId = chat.chat_id;
  const group = chat.kind === "group";
  const looking = active && document.visibilityState !== "hidden";
  useEffect(() => store.setOwner({ onRead, onClose, onChatChange, onListChanged }));
  useEffect(() => store.show(chat, looking), [store, chat, looking]);
  const state = useSyncExternalStore(store.watch, store.snapshot);
  const { lines, historyError, more, loadingEarlier, busy, actionError, saved, saving, members, addable, removing, renameText,
    leaving, picker, deleting, draft, replyTo, editing, mentionable, stepUp } = state;
  const pending = useSyncExternalStore(watchPending, pendingNow);

  const stick = useRef(true);
  const listRef = useRef<HTMLDivElement>(null);
  const foundScrolled = useRef<number | undefined>(undefined);
  useEffect(() => {
    stick.current = true;
    foundScrolled.current = undefined;
  }, [chatId]);

  const lineKeys = useMemo(() => lines?.map((line) => line.seq) ?? [], [lines]);
  const windowed = useWindowed({ keys: lineKeys, estimate: LINE_PX, followEnd: () => foundSeq === undefined && stick.current });
  const { rowsRef } = windowed;
  const linesRef = useCallback((element: HTMLDivElement | null) => {
    listRef.current = element;
    rowsRef(element);
  }, [rowsRef]);
  const lastSeq = lines?.at(-1)?.seq;
  useEffect(() => {
    const list = listRef.current;
    if (list && foundSeq === undefined && stick.current) list.scrollTop = list.scrollHeight;
  }, [lastSeq, foundSeq]);
  const foundAt = foundSeq === undefined ? -1 : lineKeys.indexOf(foundSeq);
  const foundHere = foundAt >= 0;
  useEffect(() => {
    if (!foundHere || foundScrolled.current === foundSeq) return;
    foundScrolled.current = foundSeq;
    windowed.reveal(foundAt, "center");
  }, [foundHere, foundSeq, foundAt]); // eslint-disable-line react-hooks/exhaustive-deps

  const myRole = store.myRole();
  const typed = store.typed();
  const offered: Suggestion[] = typed && mentionable ? suggestions(mentionable, typed.word, myRole) : [];

  const send = () => {
    if (store.send() && !editing) stick.current = true;
  };
  const keyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      send();
    }
  };

  const actions = useMemo(() => ({
    save: (seq: number) => store.save(seq),
    tap: (line: Line, button: { label: string; data: string }) => store.tap(line, button),
    decide: (approvalId: string, approve: boolean) => store.decide(approvalId, approve),
    react: (line: Line, emoji: string) => store.react(line, emoji),
    remove: (seq: number) => store.remove(seq),
    startReply: (line: Line) => store.startReply(line),
    startEdit: (line: Line) => store.startEdit(line),
    togglePicker: (seq: number) => store.togglePicker(seq),
    askDelete: (seq: number | undefined) => store.askDelete(seq),
  }), [store]);
  const shownPending = pending.filter((p) => p.chatId === chatId);
  const banner = editing ? t("velk.chat.editingYours") : replyTo ? replyBanner(replyTo, chat.name, t) : "";

  return (
    <div data-pane={chatId} className={`flex flex-col ${fixed ? "min-h-0 flex-1" : "h-[calc(100vh-8rem)]"}`}>
      <header data-open-chat={chatId} className="mb-2 flex flex-wrap items-center gap-2">
        {!fixed && <button onClick={onClose} className="underline">{t("velk.chat.back")}</button>}
        <h2 className="text-lg font-semibold">{chat.name}</h2>
        {typingNote && <span data-typing className={dim}>{typingNote}</span>}
        <span className="flex-1" />
        {group && <button data-members aria-expanded={!!members} onClick={() => store.toggleMembers()} className="underline">{t("velk.group.members")}</button>}
        <button data-listing="pin" disabled={busy} onClick={() => store.listing("pin", !chat.pinned)} className={link}>
          {t(chat.pinned ? "velk.listing.unpin" : "velk.listing.pin")}
        </button>
        <button data-listing="mute" disabled={busy} onClick={() => store.listing("mute", !chat.muted)} className={link}>
          {t(chat.muted ? "velk.listing.unmute" : "velk.listing.mute")}
        </button>
        <button data-listing="archive" disabled={busy} onClick={() => store.listing("archive", !chat.archived)} className={link}>
          {t(chat.archived ? "velk.listing.unarchive" : "velk.listing.archive")}
        </button>
      </header>

      {members && (
        <div data-members-panel className="mb-2 max-h-[40%] overflow-y-auto rounded border p-2">
          <ul>
            {members.map((member) => (
              <li key={member.account_id} data-member={member.account_id} className="flex flex-wrap items-center gap-2 py-0.5">
                <span>{member.name}</span>
                {member.me && <span className={dim}>({t("velk.chat.you")})</span>}
                {member.bot && <span className="text-xs">{BOT_MARK}</span>}
                {member.role === "owner" && <span className={dim}>{t("velk.group.owner")}</span>}
                {member.role === "admin" && <span className={dim}>{t("velk.group.admin")}</span>}
                {member.admin_change && (
                  <button disabled={busy} onClick={() => store.setAdmin(member)} className={link}>
                    {t(member.admin_change === "make-admin" ? "velk.group.makeAdmin" : "velk.group.removeAdmin")}
                  </button>
                )}
                {member.can_remove && removing !== member.account_id && (
                  <button disabled={busy} onClick={() => store.askRemove(member.account_id)} className={link}>{t("velk.group.remove")}</button>
                )}
                {removing === member.account_id && (
                  <>
                    <button disabled={busy} onClick={() => store.removeMember(member.account_id)} className={link}>{t("velk.group.removeConfirm")}</button>
                    <button onClick={() => store.askRemove(undefined)} className="underline">{t("velk.group.keepMember")}</button>
                  </>
                )}
              </li>
            ))}
          </ul>
          <div className="mt-2 flex flex-wrap items-center gap-3 text-sm">
            {myRole !== "member" && renameText === undefined && (
              <button onClick={() => store.editName(chat.name)} className="underline">{t("velk.group.rename")}</button>
            )}
            <button data-add-people onClick={() => store.toggleAddable()} className="underline">{t("velk.group.add")}</button>
            {!leaving && <button onClick={() => store.askLeave(true)} className="underline">{t("velk.group.leave")}</button>}
            {leaving && (
              <>
                <button disabled={busy} onClick={() => store.leave()} className={link}>{t("velk.group.leaveConfirm")}</button>
                <button onClick={() => store.askLeave(false)} className="underline">{t("velk.group.stay")}</button>
              </>
            )}
          </div>
          {renameText !== undefined && (
            <div className="mt-2 flex items-end gap-2">
              <label className="flex-1 text-sm">{t("velk.group.name")}
                <input data-rename value={renameText} onChange={(e) => store.editName(e.target.value)} className="mt-1 block w-full rounded border px-2 py-1" />
              </label>
              <button disabled={busy || !renameText.trim()} onClick={() => store.rename()} className="rounded border px-3 py-1 disabled:opacity-50">{t("velk.group.saveName")}</button>
              <button onClick={() => store.editName(undefined)} className="underline">{t("velk.chat.cancel")}</button>
            </div>
          )}
          {addable && (
            <ul data-addable className="mt-2">
              {addable.map((person) => (
                <li key={person.account_id}>
                  <button disabled={busy} onClick={() => store.addMember(person.account_id)} className={link}>+ {person.name}</button>
                </li>
              ))}
              {addable.length === 0 && <li className={dim}>{t("velk.group.nobodyToAdd")}</li>}
            </ul>
          )}
        </div>
      )}

      <div ref={linesRef} role="log" aria-label={chat.name} data-lines className="min-h-0 flex-1 overflow-y-auto"
        onKeyDown={windowed.onKeyDown}
        onScroll={(e) => { const l = e.currentTarget; stick.current = atBottom(l.scrollHeight, l.scrollTop, l.clientHeight); }}>
        {foundSeq !== undefined && lines && !foundHere && <p data-further className={dim}>{t("velk.search.further")}</p>}
        {more && <button data-earlier disabled={loadingEarlier} onClick={() => store.earlier()} className={link}>{t("velk.chat.earlier")}</button>}
        <div aria-hidden style={{ height: windowed.before }} />
        {lines?.slice(windowed.start, windowed.end).map((line, i) => (
          <Bubble key={line.seq} row={windowed.item(windowed.start + i)} line={line} group={group} found={line.seq === foundSeq} busy={busy} picker={picker === line.seq}
            deleting={deleting === line.seq} savedTo={saved.get(line.seq)} saving={saving} actions={actions} />
        ))}
        <div aria-hidden style={{ height: windowed.after }} />
        {shownPending.map((message) => (
          <div key={message.id} data-pending={message.id} className="my-1 flex flex-col items-end opacity-60">
            <div className="max-w-[80%] whitespace-pre-wrap rounded-lg bg-[var(--known-accent)] px-3 py-1.5 text-white">{message.text.trim()}</div>
            {message.failed
              ? <button data-resend onClick={() => store.resend(message)} className="text-xs underline">{t("velk.chat.notSent")}</button>
              : <span className="text-xs">{t("velk.chat.sending")}</span>}
          </div>
        ))}
      </div>
      {historyError && <p role="alert" data-history-error>{historyError}</p>}
      {lines?.length === 0 && <p className={dim}>{t("velk.chat.empty")}</p>}
      {actionError && <p role="alert" data-action-error>{actionError}</p>}
      {offered.length > 0 && (
        <ul aria-label={t("velk.chat.mention")} className="flex flex-wrap gap-1 py-1">
          {offered.map((s) => (
            <li key={s.account_id || "all"}>
              <button data-suggestion={s.account_id} onClick={() => store.choose(s)} className="rounded-full border px-2 text-sm">
                @{s.account_id ? s.name : t("velk.chat.everyone")}
              </button>
            </li>
          ))}
        </ul>
      )}
      {banner && (
        <div data-banner className="flex items-center gap-2 border-l-2 pl-2 text-sm">
          <span className="flex-1 truncate">{banner}</span>
          <button aria-label={t("velk.chat.cancel")} onClick={() => store.cancelBanner()}>✕</button>
        </div>
      )}
      <div className="mt-1 flex items-end gap-2">
        <button aria-label={t("velk.chat.attach")} disabled={busy} onClick={() => void store.sendFile()} className="rounded border px-2 py-1 disabled:opacity-50">+</button>
        <textarea aria-label={t("velk.chat.message")} rows={2} value={draft} onChange={(e) => store.type(e.target.value)} onKeyDown={keyDown}
          className="flex-1 resize-none rounded border px-2 py-1" />
        <button data-send disabled={busy || !draft.trim()} onClick={send} className="rounded border px-3 py-1 disabled:opacity-50">{t("velk.chat.send")}</button>
      </div>
      <StepUpPrompt prompt={stepUp} controls={store.stepUps} />
    </div>
  );
}

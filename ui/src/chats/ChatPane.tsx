// One open chat: its header with the listing toggles and a group's members,
// the history paged back, each message as a bubble with its attachment,
// card, buttons and reactions, the messages being sent, and the composer
// with replies, edits, mentions, typing notices and files. Everything the
// service sends is drawn as text; previews only as inline JPEGs. An answer
// for a chat that is no longer open is dropped.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ChangeEvent, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke, shell, subscribe } from "../bridge";
import { StepUpPrompt } from "../passwords/StepUpPrompt";
import { STEP_UP_REQUIRED } from "../passwords/rules";
import { CLOSED_PROMPT, StepUpAsk, type StepUpState } from "../passwords/stepUp";
import { vaultClient } from "../passwords/vaultClient";
import { savedSomewhere } from "../saveFolder";
import { useWindowed } from "../useWindowed";
import { failureText, word } from "../wording";
import { Bubble } from "./Bubble";
import {
  appendUnlessThere, atBottom, chooseSuggestion, earlierSince, keepMentions, moreEarlier, readLines, readMembers,
  readOneLine, readPersons, replyBanner, sendArgs, suggestions, typedMention, typingDue,
  type Line, type Member, type Mention, type Pending, type Suggestion,
} from "./paneRules";
import { dropPending, lastTyping, markTyping, pendingNow, putPending, watchPending } from "./pending";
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

export function ChatPane({ chat, fixed, active, foundSeq, typingNote, onRead, onClose, onChatChange, onListChanged }: PaneProps) {
  const { t } = useTranslation();
  const chatId = chat.chat_id;
  const group = chat.kind === "group";
  const bot = chat.kind === "bot";
  const looking = active && document.visibilityState !== "hidden";

  const [lines, setLines] = useState<Line[]>();
  const [historyError, setHistoryError] = useState("");
  const [more, setMore] = useState(false);
  const [loadingEarlier, setLoadingEarlier] = useState(false);
  const [reloads, setReloads] = useState(0);
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState("");
  const [saved, setSaved] = useState(() => new Map<number, string>());
  const [saving, setSaving] = useState<number>();
  const [members, setMembers] = useState<Member[]>();
  const [addable, setAddable] = useState<{ account_id: string; name: string }[]>();
  const [removing, setRemoving] = useState<string>();
  const [renameText, setRenameText] = useState<string>();
  const [leaving, setLeaving] = useState(false);
  const [picker, setPicker] = useState<number>();
  const [deleting, setDeleting] = useState<number>();
  const [draft, setDraft] = useState("");
  const [mentions, setMentions] = useState<Mention[]>([]);
  const [replyTo, setReplyTo] = useState<Line>();
  const [editing, setEditing] = useState<Line>();
  const [mentionable, setMentionable] = useState<Member[]>();
  const [stepUp, setStepUp] = useState<StepUpState>(CLOSED_PROMPT);
  const pending = useSyncExternalStore(watchPending, pendingNow);

  const openId = useRef(chatId);
  openId.current = chatId;
  const since = useRef(0);
  const prevFirst = useRef<number | undefined>(undefined);
  const loadGeneration = useRef(0);
  const stick = useRef(true);
  const listRef = useRef<HTMLDivElement>(null);
  const foundScrolled = useRef<number | undefined>(undefined);
  const mounted = useRef(true);
  // Set again on mount: development's double mount would otherwise leave it false.
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);
  const stillOpen = (id: string) => mounted.current && openId.current === id;
  const steps = useMemo(() => new StepUpAsk((password) => vaultClient(invoke).reprove(password), setStepUp), []);

  const reload = () => setReloads((n) => n + 1);
  const refused = (failure: unknown) => {
    if (!mounted.current) return;
    setActionError(word(failure));
  };
  // One busy action at a time; an answer for another chat is dropped.
  const act = (run: () => Promise<unknown>, then?: (answer: unknown) => void, always?: () => void) => {
    const id = chatId;
    setBusy(true);
    setActionError("");
    run().then((answer) => stillOpen(id) && then?.(answer), (failure) => stillOpen(id) && refused(failure)).finally(() => {
      if (!mounted.current) return;
      setBusy(false);
      if (stillOpen(id)) always?.();
    });
  };

  // Opening another chat.
  useEffect(() => {
    setLines(undefined);
    setHistoryError("");
    setMore(false);
    setSaved(new Map());
    since.current = 0;
    prevFirst.current = undefined;
    stick.current = true;
    foundScrolled.current = undefined;
    setMembers(undefined);
    setAddable(undefined);
    setRemoving(undefined);
    setRenameText(undefined);
    setLeaving(false);
    setDraft("");
    setMentions([]);
    setMentionable(undefined);
    setReplyTo(undefined);
    setEditing(undefined);
    setDeleting(undefined);
    setActionError("");
    const id = chatId;
    invoke("velk_chat_kept", { key: `history:${id}` }).then((kept) => {
      const copy = readLines(kept);
      if (copy && stillOpen(id)) setLines((shown) => shown ?? copy);
    }, () => {});
  }, [chatId]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => subscribe("velk-chat-changed", (payload) => {
    const changed = (payload as { chat_id?: unknown } | null)?.chat_id;
    if (typeof changed !== "string" || changed === openId.current) reload();
  }), []);

  useEffect(() => {
    const id = chatId;
    const mine = ++loadGeneration.current;
    const asked = since.current;
    invoke("velk_chat_history", {
      chatId: id, botChat: bot, ...(asked !== 0 ? { since: asked } : {}), ...(looking ? {} : { looking: false }),
    }).then((answer) => {
      if (!stillOpen(id) || mine !== loadGeneration.current) return;
      const got = readLines(answer) ?? [];
      const first = got[0]?.seq;
      const prev = prevFirst.current;
      setMore((was) => moreEarlier(was, prev, first, asked !== 0, got.length));
      prevFirst.current = first;
      setLines(got);
      setHistoryError("");
      if (looking) onRead(id);
    }, (failure) => {
      if (stillOpen(id) && mine === loadGeneration.current) setHistoryError(word(failure));
    }).finally(() => {
      if (stillOpen(id) && mine === loadGeneration.current) setLoadingEarlier(false);
    });
  }, [chatId, bot, reloads, looking]); // eslint-disable-line react-hooks/exhaustive-deps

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

  const earlier = () => {
    if (!lines?.length || loadingEarlier) return;
    since.current = earlierSince(lines[0].seq);
    setLoadingEarlier(true);
    reload();
  };

  const myRole = (mentionable ?? members)?.find((m) => m.me)?.role ?? "member";
  const typed = group && !editing ? typedMention(draft) : undefined;
  const offered: Suggestion[] = typed && mentionable ? suggestions(mentionable, typed.word, myRole) : [];

  const changeDraft = (event: ChangeEvent<HTMLTextAreaElement>) => {
    const next = event.target.value;
    setMentions((kept) => keepMentions(draft, next, kept));
    setDraft(next);
    const now = Date.now();
    if (!editing && next.trim() && typingDue(lastTyping(chatId), now)) {
      markTyping(chatId, now);
      invoke("velk_chat_typing", { chatId }).catch(() => {});
    }
    if (group && !mentionable && typedMention(next)) {
      const id = chatId;
      invoke("velk_chat_members", { chatId: id }).then((list) => stillOpen(id) && setMentionable(readMembers(list)), () => {});
    }
  };
  const choose = (suggestion: Suggestion) => {
    if (!typed) return;
    const chosen = chooseSuggestion(draft, typed.at, suggestion);
    setMentions((kept) => [...keepMentions(draft, chosen.text, kept), chosen.mention]);
    setDraft(chosen.text);
  };

  const deliver = (message: Pending) => {
    putPending({ ...message, failed: false });
    invoke("velk_chat_send", sendArgs(message)).then((answer) => {
      dropPending(message.id);
      const line = readOneLine(answer);
      if (!line || !stillOpen(message.chatId)) return;
      setLines((shown) => (shown ? appendUnlessThere(shown, line) : [line]));
      if (message.replyTo !== undefined) reload();
    }, () => putPending({ ...message, failed: true }));
  };
  const send = () => {
    if (busy || !draft.trim()) return;
    if (editing) {
      const seq = editing.seq;
      act(() => invoke("velk_chat_edit", { chatId, seq, text: draft }), () => {
        setEditing(undefined);
        setDraft("");
        setMentions([]);
        reload();
      });
      return;
    }
    stick.current = true;
    deliver({ id: crypto.randomUUID(), chatId, text: draft, replyTo: replyTo?.seq, mentions, failed: false });
    setDraft("");
    setMentions([]);
    setReplyTo(undefined);
  };
  const keyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      send();
    }
  };

  const startReply = (line: Line) => {
    setEditing(undefined);
    setReplyTo(line);
  };
  const startEdit = (line: Line) => {
    setReplyTo(undefined);
    setEditing(line);
    setDraft(line.text);
    setMentions([]);
  };
  const cancelBanner = () => {
    if (editing) {
      setEditing(undefined);
      setDraft("");
    } else setReplyTo(undefined);
  };

  const react = (line: Line, emoji: string) => {
    const mine = line.reactions.some((r) => r.emoji === emoji && r.mine);
    act(() => invoke("velk_chat_react", { chatId, seq: line.seq, emoji: mine ? "" : emoji }), undefined, () => {
      setPicker(undefined);
      reload();
    });
  };
  const remove = (seq: number) =>
    act(() => invoke("velk_chat_delete", { chatId, seq }), undefined, () => {
      setDeleting(undefined);
      reload();
    });
  const tap = (line: Line, button: { label: string; data: string }) =>
    act(() => invoke("velk_chat_tap", { chatId, seq: line.seq, label: button.label, data: button.data }), (answer) => {
      const sent = readOneLine(answer);
      if (!sent) return;
      setLines((shown) => {
        if (!shown || shown.some((l) => l.seq === sent.seq)) return shown;
        return [...shown.map((l) => (l.seq === line.seq ? { ...l, tapped: button.label } : l)), sent];
      });
    });
  // A presence-checked approval asks for the master password once, then tries again.
  const decide = (approvalId: string, approve: boolean) =>
    act(async () => {
      const ask = () => invoke("velk_chat_decide", { chatId, approvalId, approve });
      try {
        return await ask();
      } catch (failure) {
        if (failureText(failure) !== STEP_UP_REQUIRED) throw failure;
        if ((await steps.ask("app")) !== "password") return null;
        return ask();
      }
    }, undefined, reload);
  const save = (seq: number) => {
    const id = chatId;
    setSaving(seq);
    setActionError("");
    savedSomewhere((folder) => invoke("velk_chat_save", folder ? { chatId: id, seq, folder } : { chatId: id, seq })).then((path) => {
      if (path !== null && stillOpen(id)) setSaved((paths) => new Map(paths).set(seq, String(path)));
    }, (failure) => stillOpen(id) && refused(failure)).finally(() => mounted.current && setSaving(undefined));
  };
  const sendFile = async () => {
    setActionError("");
    const picked = await shell.open({ multiple: false, directory: false });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path !== "string" || !path || !stillOpen(chatId)) return;
    act(() => invoke("velk_chat_send_file", { chatId, path }), (answer) => {
      const line = readOneLine(answer);
      if (line) setLines((shown) => (shown ? appendUnlessThere(shown, line) : [line]));
    });
  };

  const listing = (what: "pin" | "mute" | "archive", on: boolean) => {
    const id = chatId;
    setBusy(true);
    setActionError("");
    invoke("velk_chat_listing", { chatId: id, what, on }).then(() => {
      if (stillOpen(id)) {
        if (what === "archive") onClose();
        else onChatChange({ ...chat, [what === "pin" ? "pinned" : "muted"]: on });
      }
      onListChanged();
    }, (failure) => stillOpen(id) && refused(failure)).finally(() => mounted.current && setBusy(false));
  };

  const fetchMembers = () => invoke("velk_chat_members", { chatId }).then((list) => stillOpen(chatId) && setMembers(readMembers(list)));
  const toggleMembers = () => {
    if (members) {
      setMembers(undefined);
      setLeaving(false);
      return;
    }
    const id = chatId;
    setActionError("");
    invoke("velk_chat_members", { chatId: id }).then((list) => stillOpen(id) && setMembers(readMembers(list)),
      (failure) => stillOpen(id) && refused(failure));
  };
  const afterMembers = (closeAddable: boolean) => {
    if (closeAddable) setAddable(undefined);
    fetchMembers().catch(refused);
    reload();
  };
  const setAdmin = (member: Member) =>
    act(() => invoke("velk_chat_set_admin", { chatId, accountId: member.account_id, admin: member.admin_change === "make-admin" }),
      () => afterMembers(false));
  const removeMember = (accountId: string) =>
    act(() => invoke("velk_chat_remove_member", { chatId, accountId }), () => afterMembers(true), () => setRemoving(undefined));
  const addMember = (accountId: string) =>
    act(() => invoke("velk_chat_add_member", { chatId, accountId }), () => afterMembers(true), () => setRemoving(undefined));
  const toggleAddable = () => {
    if (addable) {
      setAddable(undefined);
      return;
    }
    const id = chatId;
    invoke("velk_chat_addable", { chatId: id }).then((list) => stillOpen(id) && setAddable(readPersons(list)),
      (failure) => stillOpen(id) && refused(failure));
  };
  const rename = () => {
    const id = chatId;
    const title = renameText ?? "";
    setBusy(true);
    setActionError("");
    invoke("velk_chat_rename_group", { chatId: id, title }).then((name) => {
      if (stillOpen(id)) {
        onChatChange({ ...chat, name: String(name) });
        setRenameText(undefined);
        reload();
      }
      onListChanged();
    }, (failure) => stillOpen(id) && refused(failure)).finally(() => mounted.current && setBusy(false));
  };
  const leave = () => {
    const id = chatId;
    setBusy(true);
    setActionError("");
    invoke("velk_chat_leave", { chatId: id }).then(() => {
      if (stillOpen(id)) onClose();
      onListChanged();
    }, (failure) => stillOpen(id) && refused(failure)).finally(() => {
      if (!mounted.current) return;
      setBusy(false);
      setLeaving(false);
    });
  };

  const shownPending = pending.filter((p) => p.chatId === chatId);
  const banner = editing ? t("velk.chat.editingYours") : replyTo ? replyBanner(replyTo, chat.name, t) : "";

  return (
    <div data-pane={chatId} className={`flex flex-col ${fixed ? "min-h-0 flex-1" : "h-[calc(100vh-8rem)]"}`}>
      <header data-open-chat={chatId} className="mb-2 flex flex-wrap items-center gap-2">
        {!fixed && <button onClick={onClose} className="underline">{t("velk.chat.back")}</button>}
        <h2 className="text-lg font-semibold">{chat.name}</h2>
        {typingNote && <span data-typing className={dim}>{typingNote}</span>}
        <span className="flex-1" />
        {group && <button data-members aria-expanded={!!members} onClick={toggleMembers} className="underline">{t("velk.group.members")}</button>}
        <button data-listing="pin" disabled={busy} onClick={() => listing("pin", !chat.pinned)} className={link}>
          {t(chat.pinned ? "velk.listing.unpin" : "velk.listing.pin")}
        </button>
        <button data-listing="mute" disabled={busy} onClick={() => listing("mute", !chat.muted)} className={link}>
          {t(chat.muted ? "velk.listing.unmute" : "velk.listing.mute")}
        </button>
        <button data-listing="archive" disabled={busy} onClick={() => listing("archive", !chat.archived)} className={link}>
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
                  <button disabled={busy} onClick={() => setAdmin(member)} className={link}>
                    {t(member.admin_change === "make-admin" ? "velk.group.makeAdmin" : "velk.group.removeAdmin")}
                  </button>
                )}
                {member.can_remove && removing !== member.account_id && (
                  <button disabled={busy} onClick={() => setRemoving(member.account_id)} className={link}>{t("velk.group.remove")}</button>
                )}
                {removing === member.account_id && (
                  <>
                    <button disabled={busy} onClick={() => removeMember(member.account_id)} className={link}>{t("velk.group.removeConfirm")}</button>
                    <button onClick={() => setRemoving(undefined)} className="underline">{t("velk.group.keepMember")}</button>
                  </>
                )}
              </li>
            ))}
          </ul>
          <div className="mt-2 flex flex-wrap items-center gap-3 text-sm">
            {myRole !== "member" && renameText === undefined && (
              <button onClick={() => setRenameText(chat.name)} className="underline">{t("velk.group.rename")}</button>
            )}
            <button data-add-people onClick={toggleAddable} className="underline">{t("velk.group.add")}</button>
            {!leaving && <button onClick={() => setLeaving(true)} className="underline">{t("velk.group.leave")}</button>}
            {leaving && (
              <>
                <button disabled={busy} onClick={leave} className={link}>{t("velk.group.leaveConfirm")}</button>
                <button onClick={() => setLeaving(false)} className="underline">{t("velk.group.stay")}</button>
              </>
            )}
          </div>
          {renameText !== undefined && (
            <div className="mt-2 flex items-end gap-2">
              <label className="flex-1 text-sm">{t("velk.group.name")}
                <input data-rename value={renameText} onChange={(e) => setRenameText(e.target.value)} className="mt-1 block w-full rounded border px-2 py-1" />
              </label>
              <button disabled={busy || !renameText.trim()} onClick={rename} className="rounded border px-3 py-1 disabled:opacity-50">{t("velk.group.saveName")}</button>
              <button onClick={() => setRenameText(undefined)} className="underline">{t("velk.chat.cancel")}</button>
            </div>
          )}
          {addable && (
            <ul data-addable className="mt-2">
              {addable.map((person) => (
                <li key={person.account_id}>
                  <button disabled={busy} onClick={() => addMember(person.account_id)} className={link}>+ {person.name}</button>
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
        {more && <button data-earlier disabled={loadingEarlier} onClick={earlier} className={link}>{t("velk.chat.earlier")}</button>}
        <div aria-hidden style={{ height: windowed.before }} />
        {lines?.slice(windowed.start, windowed.end).map((line, i) => (
          <Bubble key={line.seq} row={windowed.item(windowed.start + i)} line={line} group={group} found={line.seq === foundSeq} busy={busy} picker={picker === line.seq}
            deleting={deleting === line.seq} savedTo={saved.get(line.seq)} saving={saving} actions={{
              save, tap, decide, react, remove, startReply, startEdit,
              togglePicker: (seq) => setPicker((open) => (open === seq ? undefined : seq)),
              askDelete: setDeleting,
            }} />
        ))}
        <div aria-hidden style={{ height: windowed.after }} />
        {shownPending.map((message) => (
          <div key={message.id} data-pending={message.id} className="my-1 flex flex-col items-end opacity-60">
            <div className="max-w-[80%] whitespace-pre-wrap rounded-lg bg-[var(--known-accent)] px-3 py-1.5 text-white">{message.text.trim()}</div>
            {message.failed
              ? <button data-resend onClick={() => deliver(message)} className="text-xs underline">{t("velk.chat.notSent")}</button>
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
              <button data-suggestion={s.account_id} onClick={() => choose(s)} className="rounded-full border px-2 text-sm">
                @{s.account_id ? s.name : t("velk.chat.everyone")}
              </button>
            </li>
          ))}
        </ul>
      )}
      {banner && (
        <div data-banner className="flex items-center gap-2 border-l-2 pl-2 text-sm">
          <span className="flex-1 truncate">{banner}</span>
          <button aria-label={t("velk.chat.cancel")} onClick={cancelBanner}>✕</button>
        </div>
      )}
      <div className="mt-1 flex items-end gap-2">
        <button aria-label={t("velk.chat.attach")} disabled={busy} onClick={sendFile} className="rounded border px-2 py-1 disabled:opacity-50">+</button>
        <textarea aria-label={t("velk.chat.message")} rows={2} value={draft} onChange={changeDraft} onKeyDown={keyDown}
          className="flex-1 resize-none rounded border px-2 py-1" />
        <button data-send disabled={busy || !draft.trim()} onClick={send} className="rounded border px-3 py-1 disabled:opacity-50">{t("velk.chat.send")}</button>
      </div>
      <StepUpPrompt prompt={stepUp} controls={steps} />
    </div>
  );
}

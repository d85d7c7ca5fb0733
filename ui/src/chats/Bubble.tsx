// One message of the conversation pane: the sender in groups, the bubble
// (quote, picture, file or text, a devices-chat machine line as its
// sentence), saving its attachment, an approval card, a bot's buttons, the
// time with its marks, reactions and the actions the line allows.
import { useTranslation } from "react-i18next";
import { decimalSize } from "../format";
import type { Windowed } from "../useWindowed";
import { machineSentence, pictureBox, REACTIONS, type Line } from "./paneRules";
import { timeLabel } from "./rules";

export interface BubbleActions {
  save: (seq: number) => void;
  tap: (line: Line, button: { label: string; data: string }) => void;
  decide: (approvalId: string, approve: boolean) => void;
  react: (line: Line, emoji: string) => void;
  remove: (seq: number) => void;
  startReply: (line: Line) => void;
  startEdit: (line: Line) => void;
  togglePicker: (seq: number) => void;
  askDelete: (seq: number | undefined) => void;
}

// A bubble is one row of the pane's drawn window: it reads as one of all the lines, and arrow keys reach it.
export function Bubble({ row, line, group, found, busy, picker, deleting, savedTo, saving, actions }: {
  row: ReturnType<Windowed["item"]>; line: Line; group: boolean; found: boolean; busy: boolean; picker: boolean; deleting: boolean;
  savedTo?: string; saving?: number; actions: BubbleActions;
}) {
  const { t } = useTranslation();
  const place = { ...row, role: "article", tabIndex: -1 };
  // Padding, not margins, between bubbles: a drawn row's height is then all the room it takes.
  if (line.notice) return <p {...place} data-seq={line.seq} className="py-0.5 text-center text-xs text-[var(--fg-secondary)]">{line.text}</p>;
  const side = line.mine ? "items-end" : "items-start";
  const colours = line.mine ? "bg-[var(--known-accent)] text-white" : "bg-[var(--bg-secondary)]";
  const attachment = line.attachment;
  const machine = machineSentence(line.text);
  const body = attachment?.kind === "picture" && attachment.thumbnail
    ? <img alt={t("velk.chat.photo")} src={attachment.thumbnail} style={pictureBox(attachment.width, attachment.height)} className="rounded" />
    : attachment?.kind === "file"
      ? <span data-file>{attachment.name} <span className="opacity-80">{decimalSize(attachment.bytes)}</span></span>
      : <span>{machine ? t(machine.key, machine.values) : line.text}</span>;
  const approval = line.approval;
  const extras = [line.edited && t("velk.chat.edited"), line.names_me && t("velk.chat.namesYou")].filter(Boolean);
  return (
    <div {...place} data-seq={line.seq} data-found={found || undefined} className={`flex flex-col py-0.5 ${side}`}>
      {group && line.from && <span className="text-xs text-[var(--fg-secondary)]">{line.from}</span>}
      <div className={`max-w-[80%] whitespace-pre-wrap rounded-lg px-3 py-1.5 ${colours} ${found ? "ring-2 ring-yellow-400" : ""}`}>
        {line.quote && <div data-quote className="mb-1 border-l-2 pl-2 text-sm opacity-80">{line.quote.who}: {line.quote.line}</div>}
        {body}
      </div>
      {attachment && (
        savedTo !== undefined
          ? <span data-saved className="text-xs">{t("velk.chat.savedTo")} {savedTo}</span>
          : <button data-save disabled={saving !== undefined} onClick={() => actions.save(line.seq)} className="text-xs underline disabled:opacity-50">
              {saving === line.seq ? t("velk.chat.saving") : t("velk.chat.save")}
            </button>
      )}
      {approval && (
        <div data-approval={approval.approval_id} className="mt-1 flex gap-2 text-sm">
          {approval.state === "pending" ? (
            <>
              <button disabled={busy} onClick={() => actions.decide(approval.approval_id, true)} className="rounded border px-2 disabled:opacity-50">{t("velk.approval.approve")}</button>
              <button disabled={busy} onClick={() => actions.decide(approval.approval_id, false)} className="rounded border px-2 disabled:opacity-50">{t("velk.approval.deny")}</button>
            </>
          ) : (
            <span className="text-[var(--fg-secondary)]">{t(`velk.approval.${approval.state === "approved" || approval.state === "denied" ? approval.state : "expired"}`)}</span>
          )}
        </div>
      )}
      {line.buttons.length > 0 && (
        <div className="mt-1 flex flex-wrap gap-1">
          {line.buttons.map((button) => (
            <button key={`${button.label}:${button.data}`} data-tap={button.label} aria-pressed={button.label === line.tapped} disabled={busy}
              onClick={() => actions.tap(line, button)} className="rounded border px-2 text-sm aria-pressed:font-semibold disabled:opacity-50">{button.label}</button>
          ))}
        </div>
      )}
      <span data-meta className="text-xs text-[var(--fg-secondary)]">{[timeLabel(line.at_ms), ...extras].join(" · ")}</span>
      {line.reactions.length > 0 && (
        <div className="flex gap-1">
          {line.reactions.map((r) => (
            <button key={r.emoji} data-chip={r.emoji} aria-pressed={r.mine} disabled={busy} onClick={() => actions.react(line, r.emoji)}
              className="rounded-full border px-1.5 text-sm aria-pressed:bg-[var(--bg-secondary)]">{r.emoji} {r.count}</button>
          ))}
        </div>
      )}
      {picker && (
        <div data-picker-emoji className="flex gap-1">
          {REACTIONS.map((emoji) => (
            <button key={emoji} disabled={busy} onClick={() => actions.react(line, emoji)}>{emoji}</button>
          ))}
        </div>
      )}
      <div className="flex gap-2 text-xs">
        {line.can_react && <button onClick={() => actions.togglePicker(line.seq)} className="underline">{t("velk.chat.react")}</button>}
        <button onClick={() => actions.startReply(line)} className="underline">{t("velk.chat.reply")}</button>
        {line.can_edit && <button onClick={() => actions.startEdit(line)} className="underline">{t("velk.chat.edit")}</button>}
        {line.can_delete && !deleting && <button onClick={() => actions.askDelete(line.seq)} className="underline">{t("velk.chat.delete")}</button>}
        {deleting && (
          <>
            <button disabled={busy} onClick={() => actions.remove(line.seq)} className="underline disabled:opacity-50">{t("velk.chat.deleteForEveryone")}</button>
            <button onClick={() => actions.askDelete(undefined)} className="underline">{t("velk.chat.keep")}</button>
          </>
        )}
      </div>
    </div>
  );
}

// The shared question before an action that cannot be taken back: a modal
// layer with a title, a message, Cancel (focused, so Enter never confirms by
// accident) and the caller's confirm button. Escape or a click beside the
// card cancels.
import { useId, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { closeOnLayer } from "../modal";

export interface ConfirmDialogProps {
  title: string;
  message: string;
  confirmLabel: string;
  // Red for what cannot be taken back; the logo's accent for what only shows something.
  confirmTone?: "danger" | "accent";
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({ title, message, confirmLabel, confirmTone = "danger", onConfirm, onCancel }: ConfirmDialogProps) {
  const { t } = useTranslation();
  const ids = useId();
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    event.stopPropagation();
    onCancel();
  };
  return (
    <div className="fixed inset-0 z-[1000] flex items-center justify-center bg-black/60 backdrop-blur-[8px]"
      onClick={closeOnLayer(onCancel)} onKeyDown={onKeyDown}>
      <div role="dialog" aria-modal="true" aria-labelledby={`${ids}-title`} aria-describedby={`${ids}-message`}
        className="flex w-[90%] max-w-[400px] flex-col gap-3 rounded-xl bg-[var(--bg-primary,white)] p-5 shadow-xl">
        <h3 id={`${ids}-title`} className="text-lg font-semibold">{title}</h3>
        <p id={`${ids}-message`} className="text-sm text-[var(--fg-secondary)]">{message}</p>
        <div className="flex justify-end gap-2">
          <button type="button" autoFocus className="rounded-lg border px-3 py-1 text-sm" onClick={onCancel}>
            {t("common.cancel")}
          </button>
          <button type="button" className={`rounded-lg px-3 py-1 text-sm text-white ${confirmTone === "danger" ? "bg-[#dc2626]" : "bg-[var(--logo-accent)]"}`}
            onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

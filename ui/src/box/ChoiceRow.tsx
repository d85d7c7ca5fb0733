// One choice of the box: its icon, words and, for files and readings, its controls.
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";
import { Icon } from "./Icon";
import { boxChords } from "./keys";
import { laneLabel, rowIcon, type Row } from "./rules";

export function ChoiceRow({ choice, selected, onPoint, onAct, onForget, onFailure }: {
  choice: Row;
  selected: boolean;
  onPoint: (x: number, y: number) => void;
  onAct: () => void;
  onForget: () => void;
  onFailure: (failure: unknown) => void;
}) {
  const { t } = useTranslation();
  const revealLabel = t("box.reveal");
  const control = (run: () => void) => ({
    onClick: (event: { stopPropagation: () => void }) => {
      event.stopPropagation();
      run();
    },
  });
  const copy = () => void navigator.clipboard?.writeText(choice.path ?? "").catch(() => undefined);
  const reveal = () => void invoke("show_in_finder", { path: choice.path }).catch(onFailure);
  return (
    <div role="option" aria-selected={selected} data-kind={choice.kind} data-lane={choice.lane}
      className={`flex cursor-default gap-2 px-3 py-2 ${selected ? "bg-black/5" : ""}`}
      onMouseMove={(event) => onPoint(event.clientX, event.clientY)} onClick={onAct}>
      <Icon name={rowIcon(choice)} className="mt-1" />
      <div className="min-w-0 flex-1">
        <p className="truncate">
          {choice.title}
          {choice.badge && <span className="ml-2 rounded border px-1 text-[10px]">{choice.badge}</span>}
        </p>
        {choice.subtitle && <p className="truncate text-xs text-[var(--fg-secondary)]">{choice.subtitle}</p>}
        {choice.producer && <p className="truncate text-[11px] text-[var(--fg-secondary)]">{choice.producer}</p>}
        {choice.snippet && <p className="line-clamp-2 text-xs">{choice.snippet}</p>}
      </div>
      {choice.kind === "read" && (
        <button title={`${t("box.forget")} (${boxChords().forget})`} {...control(onForget)}>{t("box.forget")}</button>
      )}
      {choice.kind === "file" && (
        <>
          <button aria-label={t("box.copyPath")} title={t("box.copyPath")} {...control(copy)}><Icon name="copy" /></button>
          <button aria-label={revealLabel} title={revealLabel} {...control(reveal)}><Icon name="folder" /></button>
        </>
      )}
      <span className="text-[10px] text-[var(--fg-secondary)]" data-lane-label>{laneLabel(choice, t)}</span>
    </div>
  );
}

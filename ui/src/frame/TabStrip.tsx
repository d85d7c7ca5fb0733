// The strip across the top: the home tab (the person's own world), the box
// button, the web tabs (the web's world) and the new-tab button.
import { useTranslation } from "react-i18next";
import { boxShortcut } from "../platform";
import { tabTitle } from "../webTabs";
import { HOME_KEY, type Tab } from "./rules";

const LANES = ["mine", "web", "keep", "go", "ask"];

interface Props {
  tabs: Tab[];
  activeKey: string;
  homeName: string;
  away: boolean;
  inviting: boolean;
  onPick: (key: string) => void;
  onClose: (id: string) => void;
  onPause: (id: string) => void;
  onUnfold: () => void;
  onBox: () => void;
  onNewTab: () => void;
}

export function TabStrip({ tabs, activeKey, homeName, away, inviting, onPick, onClose, onPause, onUnfold, onBox, onNewTab }: Props) {
  const { t } = useTranslation();
  return (
    <header role="tablist" aria-label={t("tabs.name")}
      className={`flex h-[46px] items-end gap-1 transition-colors duration-300 ${activeKey === HOME_KEY ? "bg-[var(--known-wash)]" : "bg-[var(--unknown-wash)]"}`}>
      <div className={`flex h-full items-end pl-[78px] ${away ? "w-[118px]" : "w-[224px] border-r bg-[var(--known-tab)]"}`}>
        <button role="tab" aria-selected={activeKey === HOME_KEY} data-tab={HOME_KEY} title={homeName}
          className={activeKey === HOME_KEY ? "font-bold text-[var(--known-accent)]" : ""}
          onClick={() => (away ? onUnfold() : onPick(HOME_KEY))}>
          {away ? "⌂" : `⌂ ${homeName}`}
        </button>
      </div>
      <button data-box-button aria-label={t("box.placeholder")} onClick={onBox}
        className={`min-w-[240px] basis-[560px] rounded-md border px-2 ${inviting ? "border-[var(--known-accent)]" : ""}`}>
        {inviting ? t("box.dropHere") : t("box.short")}
        <span className="hidden gap-1 px-2 text-xs min-[64rem]:inline-flex">
          {LANES.map((lane) => (
            <span key={lane} className={`rounded px-1 ${lane === "web" ? "bg-[var(--unknown-chip)]" : "bg-[var(--known-chip)]"}`}>
              {t(`box.lane.${lane}`)}
            </span>
          ))}
        </span>
        <span className="text-xs">{boxShortcut()}</span>
      </button>
      {tabs.flatMap(({ key, tab }) => (tab ? [{ key, tab }] : [])).map(({ key, tab }) => (
        <div key={key} role="tab" aria-selected={key === activeKey} data-tab={key} title={tab.url}
          className={`flex max-w-[220px] basis-[200px] items-center gap-1 px-2 ${key === activeKey ? "bg-[var(--unknown-tab)] font-bold text-[var(--unknown-accent)]" : "bg-[var(--unknown-chip)]"}`}
          tabIndex={0}
          onMouseDown={(event) => event.button === 0 && onPick(key)}
          onKeyDown={(event) => (event.key === "Enter" || event.key === " ") && event.target === event.currentTarget && onPick(key)}>
          <span className="truncate">{tabTitle(tab, t("web.newTab"))}</span>
          {tab.playing && (
            <button aria-label={t("tabs.pause")} onMouseDown={(event) => event.stopPropagation()}
              onClick={() => onPause(tab.id)}>❚❚</button>
          )}
          <button aria-label={t("web.closeTab")} onMouseDown={(event) => event.stopPropagation()} onClick={() => onClose(tab.id)}>×</button>
        </div>
      ))}
      <button aria-label={t("web.newTab")} onClick={onNewTab}>+</button>
    </header>
  );
}

// The strip across the top: the home tab (the person's own world), the box
// button, the web tabs (the web's world) and the new-tab button.
import { useTranslation } from "react-i18next";
import { boxShortcut, platform } from "../platform";
import { tabTitle } from "../webTabs";
import { HOME_KEY, type Tab } from "./rules";

const LANES = ["mine", "web", "keep", "go", "ask"];
// A tab is one line of its strip: a long name is cut short, never wrapped.
const TAB = "flex h-9 min-w-0 items-center gap-1 rounded-t-md px-2";
// Room for the window's own buttons, which macOS draws inside the page; elsewhere they are in the title bar.
const HOME_ZONE = platform === "macos" ? "pl-[78px]" : "pl-2";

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
      className={`flex h-[46px] shrink-0 items-end gap-1 overflow-hidden whitespace-nowrap text-sm transition-colors duration-300 ${activeKey === HOME_KEY ? "bg-[var(--known-wash)]" : "bg-[var(--unknown-wash)]"}`}>
      <div className={`flex h-full shrink-0 items-end ${HOME_ZONE} ${away ? "w-[118px]" : "w-[224px] border-r bg-[var(--known-tab)]"}`}>
        {/* No hint: a press unfolds the sidebar under the resting pointer, and the hint would stay over its head. */}
        <button role="tab" aria-selected={activeKey === HOME_KEY} data-tab={HOME_KEY} aria-label={away ? homeName : undefined}
          className={`${TAB} max-w-full ${activeKey === HOME_KEY ? "font-bold text-[var(--known-accent)]" : ""}`}
          onClick={() => (away ? onUnfold() : onPick(HOME_KEY))}>
          <span className="truncate">{away ? "⌂" : `⌂ ${homeName}`}</span>
        </button>
      </div>
      <button data-box-button aria-label={t("box.placeholder")} onClick={onBox}
        className={`@container flex h-8 min-w-[240px] shrink basis-[560px] items-center gap-2 self-center overflow-hidden rounded-md border px-2 ${inviting ? "border-[var(--known-accent)]" : ""}`}>
        <span className="min-w-0 flex-1 truncate text-left">{inviting ? t("box.dropHere") : t("box.short")}</span>
        {/* The chips only where the button has room for them beside its words. */}
        <span className="hidden shrink-0 gap-1 text-xs min-[64rem]:@min-[38rem]:inline-flex">
          {LANES.map((lane) => (
            <span key={lane} className={`rounded px-1 ${lane === "web" ? "bg-[var(--unknown-chip)]" : "bg-[var(--known-chip)]"}`}>
              {t(`box.lane.${lane}`)}
            </span>
          ))}
        </span>
        <span className="shrink-0 text-xs">{boxShortcut()}</span>
      </button>
      {tabs.flatMap(({ key, tab }) => (tab ? [{ key, tab }] : [])).map(({ key, tab }) => (
        <div key={key} role="tab" aria-selected={key === activeKey} data-tab={key} title={tab.url}
          className={`${TAB} max-w-[220px] basis-[200px] ${key === activeKey ? "bg-[var(--unknown-tab)] font-bold text-[var(--unknown-accent)]" : "bg-[var(--unknown-chip)]"}`}
          tabIndex={0}
          onMouseDown={(event) => event.button === 0 && onPick(key)}
          onKeyDown={(event) => (event.key === "Enter" || event.key === " ") && event.target === event.currentTarget && onPick(key)}>
          <span className="truncate">{tabTitle(tab, t("web.newTab"))}</span>
          {tab.playing && (
            <button aria-label={t("tabs.pause")} className="shrink-0" onMouseDown={(event) => event.stopPropagation()}
              onClick={() => onPause(tab.id)}>❚❚</button>
          )}
          <button aria-label={t("web.closeTab")} className="shrink-0" onMouseDown={(event) => event.stopPropagation()} onClick={() => onClose(tab.id)}>×</button>
        </div>
      ))}
      <button aria-label={t("web.newTab")} className="h-9 shrink-0 px-2" onClick={onNewTab}>+</button>
    </header>
  );
}

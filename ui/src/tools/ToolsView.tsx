// The tools page: a grid of the application's tools.
import { useTranslation } from "react-i18next";
import { Icon } from "../box/Icon";
import type { ViewId } from "../frame/rules";
import { TOOL_TILES } from "./rules";

export function ToolsView({ onShow }: { onShow: (view: ViewId) => void }) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col gap-4" data-tools>
      <h1 className="text-[24px] font-semibold">{t("tools.title")}</h1>
      <div className="grid grid-cols-2 gap-3 lg:grid-cols-3">
        {TOOL_TILES.map((tile) => (
          <button key={tile.id} data-tool={tile.id} disabled={!tile.view}
            className="flex flex-col items-start gap-2 rounded-lg border border-[var(--border)] p-4 text-left hover:bg-[var(--bg-hover)] disabled:opacity-50"
            onClick={() => tile.view && onShow(tile.view)}>
            <Icon name={tile.mark} />
            <span className="font-medium">{t(`tools.${tile.id}.name`)}</span>
            {!tile.view && <span className="text-xs text-[var(--fg-secondary)]">{t("tools.soon")}</span>}
          </button>
        ))}
      </div>
    </div>
  );
}

// The About dialog the application menu opens: the application, its makers
// and their address. The layer beside the card, the × and Close close it.
import { useId } from "react";
import { useTranslation } from "react-i18next";
import { closeOnLayer } from "../modal";
import { MAKERS_ADDRESS } from "./rules";

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const ids = useId();
  return (
    <div data-about-layer className="fixed inset-0 z-[1000] flex items-center justify-center bg-black/60 backdrop-blur-[8px]"
      onClick={closeOnLayer(onClose)}>
      <div role="dialog" aria-modal="true" aria-labelledby={`${ids}-title`}
        className="flex w-[90%] max-w-[28rem] flex-col gap-4 rounded-2xl bg-[#1d1d1f] p-6 text-white shadow-xl">
        <header className="flex items-center">
          <h2 id={`${ids}-title`} className="flex-1 text-2xl font-bold">{t("about.title")}</h2>
          <button type="button" aria-label={t("common.close")} className="px-2 text-xl text-white/70 hover:text-white"
            onClick={onClose}>×</button>
        </header>
        <div>
          <p className="text-lg font-semibold">{t("app.name")}</p>
          <p className="text-sm text-white/70">{t("about.subtitle")}</p>
        </div>
        <p className="border-t border-white/20 pt-4 text-sm">
          {t("about.team")}{" "}
          <a href={`mailto:${MAKERS_ADDRESS}`} className="text-[var(--logo-accent)] hover:underline">{MAKERS_ADDRESS}</a>
        </p>
        <button type="button" className="self-end rounded-lg bg-[var(--logo-accent)] px-4 py-1.5 text-sm text-white"
          onClick={onClose}>
          {t("common.close")}
        </button>
      </div>
    </div>
  );
}

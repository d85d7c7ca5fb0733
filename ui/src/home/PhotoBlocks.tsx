// Home's photo blocks: the finds card while the engine reads, and this day
// in earlier years. Kept apart from the view so their tiles stay mounted,
// and their pictures loaded, across the view's updates.
import { useTranslation } from "react-i18next";
import { groupedNumber } from "../format";
import { Tile } from "../photos/Gallery";
import { SIZES, type Photo } from "../photos/rules";
import { findsPhotos, yearsAgo, type Finds, type PhotoYear } from "./rules";

export function FindsCard({ finds, onOpen, onDoor }: {
  finds: Finds; onOpen: (photo: Photo) => void; onDoor: (door: "ids" | "receipts") => void;
}) {
  const { t, i18n } = useTranslation();
  const photos = findsPhotos(finds, groupedNumber(finds.photos));
  const oldest = finds.oldest;
  return (
    <section data-home-finds className="flex flex-col gap-2 rounded border p-3">
      <h2 className="text-sm font-semibold">{t("finds.title")}</h2>
      {oldest && (
        <div className="flex items-center gap-3" data-finds-oldest>
          <Tile photo={oldest} size={SIZES.feed} className="h-24 w-24" onOpen={onOpen} />
          <span className="flex flex-col text-sm">
            <span className="font-medium">{t("finds.oldest")}</span>
            <span>{new Date(oldest.taken_ms).toLocaleDateString(i18n.language, { month: "long", year: "numeric" })}</span>
            <span>{t(photos.key, photos.values)}</span>
          </span>
        </div>
      )}
      {finds.ids > 0 && (
        <button className="self-start text-sm hover:underline" onClick={() => onDoor("ids")}>
          {t("finds.ids", { count: finds.ids, n: groupedNumber(finds.ids) })} {finds.id_names.join(t("finds.and"))}
        </button>
      )}
      {finds.receipts > 0 && (
        <button className="self-start text-sm hover:underline" onClick={() => onDoor("receipts")}>
          {t("finds.receipts", { count: finds.receipts, n: groupedNumber(finds.receipts) })}
        </button>
      )}
    </section>
  );
}

export function OnThisDay({ years, now, onOpen }: { years: PhotoYear[]; now: number; onOpen: (photo: Photo) => void }) {
  const { t } = useTranslation();
  if (years.length === 0) return null;
  return (
    <section data-home-on-this-day className="flex flex-col gap-2">
      <h2 className="text-sm font-semibold">{t("onThisDay.title")}</h2>
      {years.map((year) => (
        <div key={year.year} data-on-this-day={year.year}>
          <p className="text-sm">{t("onThisDay.year", { year: year.year, count: yearsAgo(year.year, now) })}</p>
          <div className="flex flex-wrap gap-2">
            {year.photos.map((photo) => (
              <Tile key={photo.id || photo.path} photo={photo} size={SIZES.feed} className="h-24 w-24" onOpen={onOpen} />
            ))}
          </div>
        </div>
      ))}
    </section>
  );
}

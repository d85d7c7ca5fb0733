// The places view: the photos grouped by where they were taken, one place
// opened at a time with its photos by month.
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { MonthSections, Tile, Viewer, useGallery } from "./Gallery";
import { SIZES, placeGroups, yearsText, type Photo } from "./rules";

export function PlacesView({ active }: { active: boolean }) {
  const { t, i18n } = useTranslation();
  const { photos } = useGallery(active);
  const [open, setOpen] = useState<string>();
  const [viewing, setViewing] = useState<Photo>();
  const compare = useMemo(() => new Intl.Collator(i18n.language).compare, [i18n.language]);
  const groups = useMemo(() => placeGroups(photos ?? [], compare), [photos, compare]);
  const opened = groups.find((g) => g.name === open);

  return (
    <div className="flex flex-col gap-5" data-places>
      <h1 className="text-[24px] font-semibold">{t("places.title")}</h1>
      {opened ? (
        <p className="text-sm" data-place-open={opened.name}>
          <button className="hover:underline" onClick={() => setOpen(undefined)}>{t("places.all")}</button>
          {` › ${opened.name} · ${opened.photos.length}`}
        </p>
      ) : (
        photos && groups.length > 0 && <p className="text-sm" data-places-count>{t("places.count", { count: groups.length })}</p>
      )}
      {photos && groups.length === 0 && <p className="text-[var(--fg-secondary)]">{t("places.none")}</p>}
      {opened ? (
        <MonthSections photos={opened.photos} onOpen={setViewing} />
      ) : (
        <div className="grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-3">
          {groups.map((group) => (
            <button key={group.name} data-place={group.name} onClick={() => setOpen(group.name)}
              className="flex flex-col gap-1 rounded border p-2 text-left hover:bg-[var(--bg-hover)]">
              <span className="grid grid-cols-3 gap-1">
                {group.photos.slice(0, 3).map((photo) => <Tile key={photo.path} photo={photo} size={SIZES.card} />)}
              </span>
              <span className="font-medium"><span aria-hidden>📍</span> {group.name}</span>
              <span className="text-xs text-[var(--fg-secondary)]">
                {t("photos.places.photos", { count: group.photos.length })}{yearsText(group)}
              </span>
            </button>
          ))}
        </div>
      )}
      {viewing && <Viewer photo={viewing} extra={viewing.place_name} onClose={() => setViewing(undefined)} />}
    </div>
  );
}

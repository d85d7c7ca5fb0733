// The photos view: every photo by where it was found and by month, the
// library access cards, the organiser, one location opened at a time
// (also by a "photos:at" request from the home view) and the viewer.
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, quietly } from "../bridge";
import { MonthSections, PhotoGrid, Tile, Viewer, useGallery } from "./Gallery";
import { Organizer } from "./Organizer";
import {
  SIZES, accessWord, findLocation, opensPhotosApp, storageGroups, storageWords, yearsText,
  type Access, type Location, type Photo, type Storage, type StorageGroup,
} from "./rules";

export function PhotosView({ active }: { active: boolean }) {
  const { t, i18n } = useTranslation();
  const { photos, reload } = useGallery(active);
  const [access, setAccess] = useState<Access>("unavailable");
  const [open, setOpen] = useState<string>();
  const [organizing, setOrganizing] = useState(false);
  const [viewing, setViewing] = useState<Photo>();
  const compare = useMemo(() => new Intl.Collator(i18n.language).compare, [i18n.language]);
  const groups = useMemo(() => storageGroups(photos ?? [], compare), [photos, compare]);

  useEffect(() => {
    if (!active) return;
    invoke("photos_library_access").then((word) => setAccess(accessWord(word)), () => setAccess("unavailable"));
  }, [active]);
  useEffect(() => {
    const at = (event: Event) => {
      const key = (event as CustomEvent).detail;
      if (typeof key === "string" && key) setOpen(key);
    };
    window.addEventListener("photos:at", at);
    return () => window.removeEventListener("photos:at", at);
  }, []);

  const allow = () => {
    invoke("photos_library_allow").then((word) => {
      setAccess(accessWord(word));
      reload();
    }, () => {});
  };
  const opened = open ? findLocation(groups, open) : undefined;

  return (
    <div className="flex flex-col gap-5" data-photos>
      <h1 className="text-[24px] font-semibold">{t("photos.title")}</h1>
      {opened ? (
        <LocationPage storage={opened.storage} location={opened.location} onClose={() => setOpen(undefined)} onView={setViewing} />
      ) : (
        <>
          {photos && (
            <div className="flex items-center gap-3 text-sm">
              <span data-photos-count>{t("photos.count", { count: photos.length })}</span>
              {photos.length > 0 && !organizing && (
                <button className="rounded border px-2 py-0.5 hover:bg-[var(--bg-hover)]" onClick={() => setOrganizing(true)}>
                  {t("photos.organize.open")}
                </button>
              )}
            </div>
          )}
          {organizing && <Organizer onClose={() => setOrganizing(false)} />}
        </>
      )}
      <AccessCard access={access} onAllow={allow} />
      {photos && photos.length === 0 && <p className="text-[var(--fg-secondary)]">{t("photos.none")}</p>}
      {!opened && groups.length > 0 && (
        <section className="flex flex-col gap-3" data-photo-places>
          <h2 className="font-semibold">{t("photos.places.title")}</h2>
          {groups.map((storage) => <StorageCards key={`${storage.kind}:${storage.name}`} storage={storage} onOpen={setOpen} />)}
        </section>
      )}
      {!opened && photos && <MonthSections photos={photos} onOpen={setViewing} />}
      {viewing && <Viewer photo={viewing} extra={viewing.camera} onClose={() => setViewing(undefined)} />}
    </div>
  );
}

function useStorageName(): (kind: Storage, name: string) => string {
  const { t } = useTranslation();
  return (kind, name) => {
    const words = storageWords(kind, name);
    return "text" in words ? words.text : t(words.key, words.values);
  };
}

function StorageCards({ storage, onOpen }: { storage: StorageGroup; onOpen: (key: string) => void }) {
  const { t } = useTranslation();
  const name = useStorageName()(storage.kind, storage.name);
  return (
    <div className="flex flex-col gap-2" data-storage={storage.kind}>
      <h3 className="text-sm text-[var(--fg-secondary)]">
        {name}{storage.away ? ` · ${t("photos.places.away")}` : ""}
      </h3>
      <div className="grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-3">
        {storage.locations.map((location) => (
          <button key={location.key} data-location={location.key} onClick={() => onOpen(location.key)}
            className="flex flex-col gap-1 rounded border p-2 text-left hover:bg-[var(--bg-hover)]">
            <span className="grid grid-cols-3 gap-1">
              {location.photos.slice(0, 3).map((photo) => <Tile key={photo.id || photo.path} photo={photo} size={SIZES.card} />)}
            </span>
            <span className="font-medium">{location.name || name}</span>
            <span className="truncate font-mono text-xs">{location.shown}</span>
            <span className="text-xs text-[var(--fg-secondary)]">
              {t("photos.places.photos", { count: location.photos.length })}{yearsText(location)}
              {location.places.length > 1 ? ` · ${t("photos.places.places", { count: location.places.length })}` : ""}
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}

// Not offered for a storage that is away.
function FolderButton({ folder, away }: { folder: string; away: boolean }) {
  const { t } = useTranslation();
  if (away) return null;
  const library = opensPhotosApp(folder);
  return (
    <button className="rounded border px-2 py-0.5 text-sm hover:bg-[var(--bg-hover)]" data-open-folder
      onClick={() => quietly(invoke(library ? "open_photos_app" : "show_photo_folder", library ? {} : { folder }))}>
      {t(library ? "photos.library.openPhotos" : "photos.places.finder")}
    </button>
  );
}

function LocationPage({ storage, location, onClose, onView }: {
  storage: StorageGroup; location: Location; onClose: () => void; onView: (photo: Photo) => void;
}) {
  const { t } = useTranslation();
  const name = useStorageName()(storage.kind, storage.name);
  return (
    <div className="flex flex-col gap-4" data-location-open={location.key}>
      <p className="text-sm">
        <button className="hover:underline" onClick={onClose}>{t("photos.places.all")}</button>
        {" › "}{location.name || name}
      </p>
      <div className="flex flex-wrap items-center gap-3 text-sm">
        <span className="font-mono">{location.shown || name}</span>
        <span>{t("photos.places.photos", { count: location.photos.length })}{yearsText(location)}</span>
        <FolderButton folder={location.key} away={storage.away} />
      </div>
      {location.places.map((folder) => (
        <section key={folder.place.key} className="flex flex-col gap-2" data-folder={folder.place.key}>
          <div className="flex flex-wrap items-center gap-3 text-sm">
            <span className="font-mono">{folder.place.shown || name}</span>
            <span>{t("photos.places.photos", { count: folder.photos.length })}{yearsText(folder)}</span>
            <FolderButton folder={folder.place.key} away={storage.away} />
          </div>
          <PhotoGrid photos={folder.photos} onOpen={onView} />
        </section>
      ))}
    </div>
  );
}

function AccessCard({ access, onAllow }: { access: Access; onAllow: () => void }) {
  const { t } = useTranslation();
  if (access === "denied") {
    return (
      <div className="rounded border p-3" data-access="denied">
        <p className="font-medium">{t("photos.library.refused")}</p>
        <p className="text-sm">{t("photos.library.refusedWhy")}</p>
        <button className="mt-2 rounded border px-2 py-0.5 text-sm"
          onClick={() => quietly(invoke("open_privacy_settings", { which: "photos" }))}>
          {t("photos.library.openSettings")}
        </button>
      </div>
    );
  }
  if (access === "empty") {
    return (
      <div className="rounded border p-3" data-access="empty">
        <p className="font-medium">{t("photos.library.empty")}</p>
        <p className="text-sm">{t("photos.library.emptyWhy")}</p>
        <button className="mt-2 rounded border px-2 py-0.5 text-sm" onClick={() => quietly(invoke("open_photos_app"))}>
          {t("photos.library.openPhotos")}
        </button>
      </div>
    );
  }
  if (access === "not_asked") {
    return (
      <button className="flex flex-col rounded border p-3 text-left hover:bg-[var(--bg-hover)]" data-access="not_asked"
        onClick={onAllow}>
        <span className="font-medium">{t("photos.library.show")}</span>
        <span className="text-sm">{t("photos.library.why")}</span>
      </button>
    );
  }
  return null;
}

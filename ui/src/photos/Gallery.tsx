// What the photo views and the home feeds share: the gallery loaded while a
// view is active, a photo's square tile, grids by month and the full-size
// viewer.
import { useEffect, useRef, useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";
import { GALLERY_REFRESH_MS, SIZES, asPhotos, dated, months, pictureOf, type Photo } from "./rules";

// The gallery, asked when `active` turns on and every 30 s while it stays
// on; a failed load keeps what is shown. `reload` asks at once.
export function useGallery(active: boolean): { photos?: Photo[]; reload: () => void } {
  const [photos, setPhotos] = useState<Photo[]>();
  const load = () => {
    invoke("photo_gallery").then((answer) => setPhotos(asPhotos(answer)), () => setPhotos((kept) => kept ?? []));
  };
  useEffect(() => {
    if (!active) return;
    load();
    const timer = setInterval(load, GALLERY_REFRESH_MS);
    return () => clearInterval(timer);
  }, [active]);
  return { photos, reload: load };
}

// A square picture of `size` pixels; empty while it has no address, when its
// disk is away and when the address cannot be fetched.
export function Tile({ photo, size, className = "", onOpen }: {
  photo: Photo; size: number; className?: string; onOpen?: (photo: Photo) => void;
}) {
  const [picture] = useState(() => pictureOf(photo, size));
  const [asked, setAsked] = useState<string>();
  const [failed, setFailed] = useState(false);
  const box = useRef<HTMLElement>(null);

  useEffect(() => {
    if (!("ask" in picture) || !box.current) return;
    let done = false;
    const seen = new IntersectionObserver((entries) => {
      if (done || !entries.some((e) => e.isIntersecting)) return;
      done = true;
      seen.disconnect();
      invoke("photo_thumb", { path: picture.ask, size }).then(
        (address) => { if (typeof address === "string" && address) setAsked(address); }, () => {});
    });
    seen.observe(box.current);
    return () => seen.disconnect();
  }, [picture, size]);

  const address = "address" in picture ? picture.address : asked;
  const image = address && !failed && (
    <img src={address} alt={photo.name} loading="lazy" className="h-full w-full object-cover"
      data-thumb={size} onError={() => setFailed(true)} />
  );
  const look = `block aspect-square overflow-hidden rounded bg-[var(--bg-hover)] ${className}`;
  // Inside a card that opens as a whole, a tile is only a picture.
  if (!onOpen) {
    return <span ref={box} role="img" aria-label={photo.name} className={look} data-photo={photo.path}>{image}</span>;
  }
  return (
    <button ref={box as RefObject<HTMLButtonElement>} type="button" aria-label={photo.name} title={photo.name}
      data-photo={photo.path} className={look}
      onClick={() => onOpen(photo)}>
      {image}
    </button>
  );
}

export function PhotoGrid({ photos, onOpen }: { photos: Photo[]; onOpen: (photo: Photo) => void }) {
  return (
    <div className="grid grid-cols-[repeat(auto-fill,minmax(120px,1fr))] gap-1" data-photo-grid>
      {photos.map((photo) => <Tile key={photo.id || photo.path} photo={photo} size={SIZES.grid} onOpen={onOpen} />)}
    </div>
  );
}

// One section per month, newest first, the undated last.
export function MonthSections({ photos, onOpen }: { photos: Photo[]; onOpen: (photo: Photo) => void }) {
  const { t, i18n } = useTranslation();
  return (
    <>
      {months(photos).map((month) => (
        <section key={month.key || "undated"} data-month={month.key} className="flex flex-col gap-2">
          <h3 className="text-sm font-semibold">
            {month.key
              ? new Date(month.year, month.month - 1, 1).toLocaleDateString(i18n.language, { month: "long", year: "numeric" })
              : t("photos.undated")}
          </h3>
          <PhotoGrid photos={month.photos} onOpen={onOpen} />
        </section>
      ))}
    </>
  );
}

// The full-window viewer: the photo at 2048 pixels, its name and date, then
// `extra` (the camera or the place) when known; any click closes it.
export function Viewer({ photo, extra, onClose }: { photo: Photo; extra?: string; onClose: () => void }) {
  const { i18n } = useTranslation();
  const picture = pictureOf(photo, SIZES.viewer);
  const when = dated(photo)
    ? new Date(photo.taken_ms).toLocaleString(i18n.language, { dateStyle: "long", timeStyle: "short" })
    : "";
  const caption = [photo.name, when, extra].filter(Boolean).join(" · ");
  return (
    <div role="dialog" aria-modal="true" aria-label={photo.name} data-viewer onClick={onClose}
      className="fixed inset-0 z-50 flex flex-col items-center justify-center gap-3 bg-black/90 p-6 text-white">
      {"address" in picture && (
        <img src={picture.address} alt={photo.name} className="max-h-[85vh] max-w-full object-contain" data-full />
      )}
      <p className="text-sm" data-caption>{caption}</p>
    </div>
  );
}

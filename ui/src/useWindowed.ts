// A long list drawn as the rows in view and a few either side, the rest
// stood in for by their measured (or, until drawn once, estimated) heights.
// The rows are the direct children of one element that carry `data-index`;
// the list scrolls in its nearest scrolling ancestor (or itself). Keys keep
// measured heights across merges; arrow keys move focus row by row and bring
// the row into view; a list may follow its end while scrolled there.
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { movedTo, offsetsOf, sameSpan, scrollFor, spanOf, type Placement, type Span } from "./windowing";

const OVERSCAN_ROWS = 6;
// A little short of the end still counts as there.
const END_SLACK_PX = 40;
// Layout passes in a row before the list stops correcting itself: rows that keep changing height settle later.
const PASSES = 24;

type Key = string | number;
interface Reveal { index: number; placement: Placement; focus: boolean }

export interface Windowed extends Span {
  // Heights of the rows not drawn above and below the drawn ones.
  before: number;
  after: number;
  rowsRef: (element: HTMLElement | null) => void;
  item: (index: number) => { "data-index": number; "aria-posinset": number; "aria-setsize": number };
  reveal: (index: number, placement: Placement, focus?: boolean) => void;
  toEnd: () => void;
  onKeyDown: (event: KeyboardEvent) => void;
}

const scrolls = (element: Element) => /(auto|scroll)/.test(getComputedStyle(element).overflowY);
const scrollerOf = (element: HTMLElement) => {
  for (let at: HTMLElement | null = element; at; at = at.parentElement) if (scrolls(at)) return at;
  return document.documentElement;
};
const drawnRows = (rows: HTMLElement) =>
  [...rows.children].filter((child): child is HTMLElement => child instanceof HTMLElement && child.dataset.index !== undefined);
const typing = (target: EventTarget) => target instanceof HTMLElement && target.matches("input, textarea, select, [contenteditable]");
const focusTarget = (row: HTMLElement) =>
  row.tabIndex >= 0 || row.hasAttribute("tabindex") ? row : row.querySelector<HTMLElement>("button, a[href], [tabindex]") ?? row;

export function useWindowed({ keys, estimate, followEnd }: {
  keys: readonly Key[];
  estimate: number;
  followEnd?: () => boolean;
}): Windowed {
  const heights = useRef(new Map<Key, number>());
  const [tick, setTick] = useState(0);
  const redraw = useCallback(() => setTick((n) => n + 1), []);
  const rows = useRef<HTMLElement | null>(null);
  const scroller = useRef<HTMLElement | null>(null);
  // The viewport in the list's own coordinates, and where the list begins in its scroller.
  const view = useRef({ top: 0, height: window.innerHeight });
  const origin = useRef(0);
  const atEnd = useRef(true);
  const pending = useRef<Reveal | undefined>(undefined);
  // Drawings in a row asked for by the list's own corrections, not by a change from outside.
  const passes = useRef(0);
  const chained = useRef(false);

  const offsets = useMemo(
    () => offsetsOf(keys.map((key) => heights.current.get(key) ?? estimate)),
    [keys, estimate, tick], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const offsetsNow = useRef(offsets);
  offsetsNow.current = offsets;
  // A list kept at its end is drawn from its end, not first from where it was.
  const top = followEnd?.() && atEnd.current ? offsets[keys.length] - view.current.height : view.current.top;
  const span = spanOf(offsets, top, view.current.height, OVERSCAN_ROWS);
  const drawn = useRef(span);
  drawn.current = span;

  // Reads where the list is scrolled to; true when it now shows other rows than drawn.
  const read = useCallback(() => {
    const list = rows.current;
    const box = scroller.current;
    if (!list || !box || list.getClientRects().length === 0) return false;
    const first = drawnRows(list)[0];
    if (first) {
      // The page's own scrolling element starts at the viewport's top whatever its scroll.
      const boxTop = box === document.documentElement ? 0 : box.getBoundingClientRect().top + box.clientTop;
      const at = first.getBoundingClientRect().top - boxTop + box.scrollTop;
      origin.current = at - offsetsNow.current[Number(first.dataset.index)];
    }
    view.current = { top: box.scrollTop - origin.current, height: box.clientHeight };
    return !sameSpan(spanOf(offsetsNow.current, view.current.top, view.current.height, OVERSCAN_ROWS), drawn.current);
  }, []);

  // Whether the list is scrolled to its end, read after every scroll, the user's or its own.
  const noteEnd = useCallback(() => {
    const box = scroller.current;
    if (box) atEnd.current = box.scrollHeight - box.scrollTop - box.clientHeight <= END_SLACK_PX;
  }, []);
  const scrolled = useCallback(() => {
    noteEnd();
    if (read()) redraw();
  }, [noteEnd, read, redraw]);

  const watching = useRef<{ release: () => void }>(undefined);
  const rowsRef = useCallback((element: HTMLElement | null) => {
    watching.current?.release();
    watching.current = undefined;
    rows.current = element;
    if (!element) return;
    const box = scrollerOf(element);
    scroller.current = box;
    const target = box === document.documentElement ? window : box;
    target.addEventListener("scroll", scrolled, { passive: true });
    // A resize (a hidden view shown again, say) keeps whether the list was at its end; only a scroll changes that.
    const sizes = new ResizeObserver(redraw);
    sizes.observe(box);
    sizes.observe(element);
    watching.current = {
      release: () => {
        target.removeEventListener("scroll", scrolled);
        sizes.disconnect();
      },
    };
  }, [scrolled, redraw]);

  // After every drawing: measure the drawn rows, keep to the end or bring a row into view, then follow the viewport.
  useLayoutEffect(() => {
    passes.current = chained.current ? passes.current + 1 : 0;
    chained.current = false;
    const again = () => {
      chained.current = true;
      redraw();
    };
    const list = rows.current;
    const box = scroller.current;
    if (!list || !box || list.getClientRects().length === 0 || passes.current > PASSES) return;
    let changed = false;
    // A key given twice is measured once: its rows' heights would otherwise take turns.
    const measured = new Set<Key>();
    for (const row of drawnRows(list)) {
      const key = keys[Number(row.dataset.index)];
      if (key === undefined || measured.has(key)) continue;
      measured.add(key);
      const height = row.getBoundingClientRect().height;
      if (height === 0 || Math.abs((heights.current.get(key) ?? -1) - height) < 0.5) continue;
      heights.current.set(key, height);
      changed = true;
    }
    if (changed) {
      again();
      return;
    }
    if (followEnd?.() && atEnd.current && box.scrollHeight - box.scrollTop - box.clientHeight > 1) box.scrollTop = box.scrollHeight;
    const asked = pending.current;
    const row = asked && drawnRows(list).find((r) => Number(r.dataset.index) === asked.index);
    if (asked && row) {
      row.scrollIntoView({ block: asked.placement });
      noteEnd();
      if (asked.focus) focusTarget(row).focus({ preventScroll: true });
    }
    if (read()) again();
    else if (row) pending.current = undefined;
  });

  const reveal = useCallback((index: number, placement: Placement, focus = false) => {
    const box = scroller.current;
    if (index < 0 || index >= offsetsNow.current.length - 1) return;
    pending.current = { index, placement, focus };
    if (box) {
      read();
      const top = scrollFor(offsetsNow.current, index, view.current.top, view.current.height, placement);
      box.scrollTop = top + origin.current;
      noteEnd();
      read();
    }
    redraw();
  }, [noteEnd, read, redraw]);

  const toEnd = useCallback(() => {
    const box = scroller.current;
    atEnd.current = true;
    if (box) box.scrollTop = box.scrollHeight;
    redraw();
  }, [redraw]);

  const count = keys.length;
  const onKeyDown = useCallback((event: KeyboardEvent) => {
    if (event.defaultPrevented || typing(event.target) || event.altKey || event.ctrlKey || event.metaKey) return;
    const from = (event.target as HTMLElement).closest?.<HTMLElement>("[data-index]");
    const index = from && from.parentElement === rows.current ? Number(from.dataset.index) : undefined;
    const rowHeight = count ? offsetsNow.current[count] / count : estimate;
    const next = movedTo(event.key, index, count, Math.floor(view.current.height / Math.max(1, rowHeight)) - 1);
    if (next === undefined) return;
    event.preventDefault();
    reveal(next, "nearest", true);
  }, [count, estimate, reveal]);

  const item = useCallback((index: number) => ({ "data-index": index, "aria-posinset": index + 1, "aria-setsize": count }), [count]);

  return {
    ...span,
    before: offsets[span.start],
    after: offsets[count] - offsets[span.end],
    rowsRef, item, reveal, toEnd, onKeyDown,
  };
}

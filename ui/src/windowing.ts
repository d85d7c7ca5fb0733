// The arithmetic of a list that draws only the rows in view: where each row
// starts, which rows a scrolled viewport shows, where to scroll to bring a
// row into view and which row a key moves to. Heights are in CSS pixels.

export interface Span {
  start: number;
  end: number;
}

// The top of every row and, last, the list's whole height.
export function offsetsOf(heights: readonly number[]): Float64Array {
  const offsets = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i++) offsets[i + 1] = offsets[i] + heights[i];
  return offsets;
}

// The last row starting at or above `y`, for a list of `offsets.length - 1` rows.
function rowAt(offsets: Float64Array, y: number): number {
  let low = 0;
  let high = offsets.length - 2;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (offsets[middle] <= y) low = middle;
    else high = middle - 1;
  }
  return low;
}

// The rows touching [top, top + height), widened by `overscan` rows each way.
export function spanOf(offsets: Float64Array, top: number, height: number, overscan: number): Span {
  const count = offsets.length - 1;
  if (count <= 0) return { start: 0, end: 0 };
  const first = rowAt(offsets, Math.max(0, top));
  const last = rowAt(offsets, Math.max(0, top + Math.max(height, 1) - 1));
  return { start: Math.max(0, first - overscan), end: Math.min(count, last + 1 + overscan) };
}

export type Placement = "start" | "center" | "end" | "nearest";

// The scroll top that shows row `index` as asked, from the current `top` of a `height` tall viewport.
export function scrollFor(offsets: Float64Array, index: number, top: number, height: number, placement: Placement): number {
  const rowTop = offsets[index];
  const rowBottom = offsets[index + 1];
  const wanted =
    placement === "start" ? rowTop
    : placement === "end" ? rowBottom - height
    : placement === "center" ? (rowTop + rowBottom - height) / 2
    : rowTop < top ? rowTop
    : rowBottom > top + height ? Math.min(rowTop, rowBottom - height)
    : top;
  return Math.max(0, Math.min(wanted, offsets[offsets.length - 1] - height));
}

// The row a key moves the selection to, from `index` (none yet: undefined); undefined for other keys.
export function movedTo(key: string, index: number | undefined, count: number, pageRows: number): number | undefined {
  if (count === 0) return undefined;
  const last = count - 1;
  const clamp = (i: number) => Math.max(0, Math.min(last, i));
  const page = Math.max(1, pageRows);
  switch (key) {
    case "ArrowDown": return index === undefined ? 0 : clamp(index + 1);
    case "ArrowUp": return index === undefined ? last : clamp(index - 1);
    case "PageDown": return clamp((index ?? -1) + page);
    case "PageUp": return clamp((index ?? count) - page);
    case "Home": return 0;
    case "End": return last;
    default: return undefined;
  }
}

// Whether spans differ: only then must the list be drawn again.
export const sameSpan = (a: Span, b: Span) => a.start === b.start && a.end === b.end;

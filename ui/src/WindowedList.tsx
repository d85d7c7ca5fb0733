// A list of many rows as a <ul> that draws only the rows in view; each row
// is an <li> that still reads as one of all of them.
import type { ReactNode } from "react";
import { useWindowed } from "./useWindowed";

export function WindowedList<T>({ items, keyOf, estimate, label, className, children }: {
  items: readonly T[];
  keyOf: (item: T) => string;
  estimate: number;
  label?: string;
  className?: string;
  children: (item: T) => ReactNode;
}) {
  const keys = items.map(keyOf);
  const list = useWindowed({ keys, estimate });
  return (
    <ul ref={list.rowsRef} aria-label={label} className={className} onKeyDown={list.onKeyDown}
      style={{ paddingTop: list.before, paddingBottom: list.after }}>
      {items.slice(list.start, list.end).map((item, i) => (
        <li key={keys[list.start + i]} {...list.item(list.start + i)}>{children(item)}</li>
      ))}
    </ul>
  );
}

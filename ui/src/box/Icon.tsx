// Line icons drawn inline, so rows look the same whatever fonts the machine has.
export type IconName =
  | "document" | "globe" | "sparkles" | "feather" | "bookmark" | "book" | "magnifier" | "dashboard"
  | "microphone" | "plus" | "gear" | "folder" | "copy" | "dot" | "send" | "stop"
  | "pencil" | "check" | "check-circle" | "shield" | "refresh" | "download" | "user-x" | "bug"
  | "phone" | "laptop" | "paperclip";

const PATHS: Record<IconName, string> = {
  document: "M6 2h8l4 4v16H6z M14 2v4h4",
  globe: "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z M3 12h18 M12 3c3 3 3 15 0 18 M12 3c-3 3-3 15 0 18",
  sparkles: "M12 3l2 6l6 2l-6 2l-2 6l-2-6l-6-2l6-2z M19 3v4 M17 5h4",
  feather: "M20 4C10 4 6 10 6 18 M6 18l-2 2 M6 14h8 M8 10h9",
  bookmark: "M6 3h12v18l-6-5l-6 5z",
  book: "M3 5c3-1 6-1 9 1c3-2 6-2 9-1v14c-3-1-6-1-9 1c-3-2-6-2-9-1z M12 6v14",
  magnifier: "M10 4a6 6 0 1 0 0 12a6 6 0 1 0 0-12z M15 15l5 5",
  dashboard: "M4 4h7v7H4z M13 4h7v4h-7z M13 10h7v10h-7z M4 13h7v7H4z",
  microphone: "M9 4a3 3 0 0 1 6 0v7a3 3 0 0 1-6 0z M5 11a7 7 0 0 0 14 0 M12 18v3",
  plus: "M12 5v14 M5 12h14",
  gear: "M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z M12 2v3 M12 19v3 M2 12h3 M19 12h3 M5 5l2 2 M17 17l2 2 M5 19l2-2 M17 7l2-2",
  folder: "M3 6h6l2 2h10v11H3z",
  copy: "M9 9h11v11H9z M5 15H4V4h11v1",
  dot: "M12 10a2 2 0 1 0 0 4a2 2 0 1 0 0-4z",
  send: "M4 12l16-8l-6 16l-3-7z M11 13l9-9",
  stop: "M7 7h10v10H7z",
  pencil: "M4 20l1-5L16 4l4 4L9 19z M14 6l4 4",
  check: "M5 12l5 5l9-10",
  "check-circle": "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z M8 12l3 3l5-6",
  shield: "M12 3l8 3v6c0 5-4 8-8 9c-4-1-8-4-8-9V6z",
  refresh: "M20 11a8 8 0 0 0-14-5l-2 2 M4 4v4h4 M4 13a8 8 0 0 0 14 5l2-2 M20 20v-4h-4",
  download: "M12 4v11 M7 10l5 5l5-5 M5 20h14",
  "user-x": "M9 4a4 4 0 1 0 0 8a4 4 0 1 0 0-8z M3 20c0-4 3-6 6-6s6 2 6 6 M17 8l4 4 M21 8l-4 4",
  bug: "M9 7a3 3 0 0 1 6 0 M8 9h8v6a4 4 0 0 1-8 0z M12 9v10 M4 12h4 M16 12h4 M5 7l3 2 M19 7l-3 2 M5 18l3-2 M19 18l-3-2",
  phone: "M8 2h8a1 1 0 0 1 1 1v18a1 1 0 0 1-1 1H8a1 1 0 0 1-1-1V3a1 1 0 0 1 1-1z M11 18h2",
  laptop: "M5 5h14v10H5z M2 19h20l-2-4H4z",
  paperclip: "M20 11l-8 8a5 5 0 0 1-7-7l8-8a3 3 0 0 1 4 4l-8 8a1 1 0 0 1-2-2l7-7",
};

export function Icon({ name, className = "" }: { name: IconName; className?: string }) {
  return (
    <svg aria-hidden viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" strokeWidth="1.6"
      strokeLinecap="round" strokeLinejoin="round" className={`shrink-0 ${className}`}>
      <path d={PATHS[name]} />
    </svg>
  );
}

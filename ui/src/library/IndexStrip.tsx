// How much of the index has searchable text, and how much is still queued.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, subscribe } from "../bridge";
import { strip, type IndexStatus } from "./rules";

const REFRESH_MS = 20_000;
// Figures answered while newer ones are being measured are read again this soon.
const BEHIND_MS = 2_000;

export function IndexStrip() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<IndexStatus | undefined>();
  const [working, setWorking] = useState<ReadonlySet<string>>(new Set());

  useEffect(() => {
    let soon: ReturnType<typeof setTimeout> | undefined;
    const read = () =>
      invoke("get_index_status").then((answer) => {
        if (!answer) return;
        const status = answer as IndexStatus;
        setStatus(status);
        clearTimeout(soon);
        soon = status.measuring ? setTimeout(read, BEHIND_MS) : undefined;
      }, () => undefined);
    read();
    const timer = setInterval(read, REFRESH_MS);
    const release = subscribe("index_stage_event", (payload) => {
      const { stage, kind } = (payload ?? {}) as { stage?: string; kind?: string };
      if (kind === "complete") read();
      if (typeof stage !== "string") return;
      setWorking((stages) => {
        const next = new Set(stages);
        if (kind === "progress") next.add(stage);
        else next.delete(stage);
        return next;
      });
    });
    return () => {
      clearInterval(timer);
      clearTimeout(soon);
      release();
    };
  }, []);

  if (!status) return null;
  const shown = strip(status, working);
  if (!status.files && !shown.stopped) return null;
  const dot = shown.stopped ? "bg-red-500" : shown.indexing ? "animate-pulse bg-sky-500" : "bg-emerald-500";
  return (
    <p data-index-strip className="flex flex-wrap items-center gap-1 text-sm text-[var(--fg-secondary)]">
      <span aria-hidden className={`inline-block h-2 w-2 rounded-full ${dot}`} />
      {shown.stopped && <span role="alert">{shown.stopped}</span>}
      <span>{shown.text}</span>
      {shown.progress && <span data-strip-progress>{shown.progress}</span>}
      {shown.meaningWaits && <span data-meaning-waits>· {t("library.strip.meaningWaits")}</span>}
      {shown.unread && <span title={t("library.strip.unreadHint")}>{shown.unread}</span>}
      {shown.size && (
        <span title={t("library.strip.sizeHint")}>{shown.size}</span>
      )}
    </p>
  );
}

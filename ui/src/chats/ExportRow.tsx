// "Export all chats…" at the foot of the chat list: asks where the zip goes
// (the save dialog, or the page's own path prompt when served), then writes
// every chat into it, showing each step the core tells and, at the end, what
// was saved where. A click while an export runs does nothing.
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, shell, subscribe, type Release } from "../bridge";
import { decimalSize } from "../format";
import { failureText } from "../wording";

export interface ExportStep { stage: string; done: number; of: number }
export interface ExportDone { path: string; bytes: number; chats: number; messages: number; media: number; media_missing: number }
type Translate = (key: string, values?: Record<string, unknown>) => string;

const STAGES = ["chat", "read", "fetched", "zipping"];
const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function stepOf(payload: unknown): ExportStep | undefined {
  if (!payload || typeof payload !== "object") return undefined;
  const { stage, done, of } = payload as Record<string, unknown>;
  return typeof stage === "string" ? { stage, done: count(done), of: count(of) } : undefined;
}

export function doneOf(payload: unknown): ExportDone {
  const value = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  return {
    path: typeof value.path === "string" ? value.path : "",
    bytes: count(value.bytes), chats: count(value.chats), messages: count(value.messages),
    media: count(value.media), media_missing: count(value.media_missing),
  };
}

// "Starting…" until the first step; a stage this page does not know reads the same.
export function progressText(t: Translate, step: ExportStep | undefined): string {
  if (!step || !STAGES.includes(step.stage)) return t("velk.export.starting");
  return t(`velk.export.${step.stage}`, { done: step.done, of: step.of });
}

export function doneText(t: Translate, done: ExportDone): { saved: string; missing: string } {
  return {
    saved: t("velk.export.done", { chats: done.chats, messages: done.messages, size: decimalSize(done.bytes) }),
    missing: done.media_missing > 0 ? t("velk.export.missing", { n: done.media_missing }) : "",
  };
}

export function ExportRow() {
  const { t } = useTranslation();
  const busy = useRef(false);
  const [running, setRunning] = useState(false);
  const [step, setStep] = useState<ExportStep>();
  const [done, setDone] = useState<ExportDone>();
  const [error, setError] = useState("");

  const start = async () => {
    if (busy.current) return;
    busy.current = true;
    setRunning(true);
    setError("");
    setDone(undefined);
    setStep(undefined);
    let release: Release | undefined;
    try {
      // Where no Downloads folder is known the core proposes no place: the
      // dialog (served, the page's prompt) then asks from nothing.
      const proposed = await invoke("velk_chat_export_place").then(String, () => undefined);
      const filters = [{ name: "Zip", extensions: ["zip"] }];
      const chosen = await shell.save(proposed === undefined ? { filters } : { defaultPath: proposed, filters });
      if (typeof chosen !== "string" || chosen === "") return;
      release = subscribe("velk-chat-export", (payload) => {
        const next = stepOf(payload);
        if (next) setStep(next);
      });
      setDone(doneOf(await invoke("velk_chat_export", { to: chosen })));
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      release?.();
      busy.current = false;
      setRunning(false);
      setStep(undefined);
    }
  };

  const said = done && doneText(t, done);
  return (
    <div data-chat-export className="mt-3 flex flex-wrap items-center gap-2 text-sm text-[var(--fg-secondary)]">
      <button onClick={start} disabled={running} className="underline disabled:opacity-50">{t("velk.export.action")}</button>
      {running && <span role="status">{progressText(t, step)}</span>}
      {!running && said && done && (
        <span role="status" title={done.path}>
          {said.saved} <span className="text-[var(--fg-primary)]">{done.path}</span>{said.missing && ` ${said.missing}`}
        </span>
      )}
      {!running && error && <span role="alert">{error}</span>}
    </div>
  );
}

// The recordings view: record from the microphone with a live level, list
// the kept recordings newest first with what was heard in them, play one.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, localFileAddress, quietly } from "../bridge";
import { Icon } from "../box/Icon";
import { failureText } from "../wording";
import {
  RECORDINGS_REFRESH_MS, STATE_POLL_MS, asState, elapsedText, levelPercent, type Recording, type RecordingState,
} from "./rules";

export function RecordingView({ active }: { active: boolean }) {
  const { t } = useTranslation();
  const [state, setState] = useState<RecordingState>();
  const [recordings, setRecordings] = useState<Recording[]>();
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [playing, setPlaying] = useState<{ path: string; address: string }>();

  const load = useCallback(() => invoke("recordings").then(
    (answer) => setRecordings(Array.isArray(answer) ? (answer as Recording[]) : []),
    () => setRecordings((kept) => kept ?? [])), []);

  useEffect(() => {
    if (!active) return;
    void load();
    invoke("recording_state").then((answer) => setState(asState(answer)), () => {});
    const timer = setInterval(load, RECORDINGS_REFRESH_MS);
    return () => clearInterval(timer);
  }, [active, load]);

  const recording = state?.recording === true;
  useEffect(() => {
    if (!recording) return;
    const timer = setInterval(() => {
      invoke("recording_state").then((answer) => setState(asState(answer)), () => {});
    }, STATE_POLL_MS);
    return () => clearInterval(timer);
  }, [recording]);

  const toggle = () => {
    setBusy(true);
    if (!recording) {
      setError("");
      invoke("recording_start").then((answer) => setState(asState(answer)), (failure) => setError(failureText(failure)))
        .finally(() => setBusy(false));
      return;
    }
    invoke("recording_stop").then(() => {
      setState(undefined);
      void load();
    }, (failure) => setError(failureText(failure))).finally(() => setBusy(false));
  };

  const play = (item: Recording) => {
    setError("");
    invoke("recording_allow", { path: item.path }).then(
      () => setPlaying({ path: item.path, address: localFileAddress(item.path) }),
      (failure) => setError(failureText(failure)));
  };

  return (
    <div className="mx-auto flex max-w-xl flex-col gap-4" data-recording>
      <h1 className="text-[24px] font-semibold">{t("tools.recording.name")}</h1>
      <div className="flex items-center gap-4 rounded-lg border border-[var(--border)] p-4">
        <button data-record disabled={busy} onClick={toggle}
          aria-label={recording ? t("tools.recording.stop") : t("tools.recording.start")}
          className="flex h-14 w-14 items-center justify-center rounded-full bg-red-600 text-white disabled:opacity-50">
          <Icon name={recording ? "stop" : "dot"} />
        </button>
        {recording && state ? (
          <div className="flex flex-1 flex-col gap-2">
            <span className="font-mono text-[32px]" data-elapsed>{elapsedText(state.seconds)}</span>
            <div className="h-1 w-full bg-[var(--bg-hover)]">
              <div className="h-1 bg-red-600" data-level={levelPercent(state.level)} style={{ width: `${levelPercent(state.level)}%` }} />
            </div>
            {state.silent && <p className="text-sm" data-silent>{t("tools.recording.silent")}</p>}
          </div>
        ) : <span>{t("tools.recording.start")}</span>}
      </div>
      {error && <p role="alert" className="text-sm text-red-600" data-recording-error>{error}</p>}
      {playing && (
        <audio key={playing.address} src={playing.address} controls autoPlay data-playing={playing.path}
          onEnded={() => setPlaying(undefined)} />
      )}
      {recordings && recordings.length === 0 && <p className="text-sm text-[var(--fg-secondary)]">{t("tools.recording.empty")}</p>}
      <ul className="flex flex-col">
        {(recordings ?? []).map((item) => (
          <li key={item.path} data-recording-item={item.path} className="flex items-start gap-3 py-2 hover:bg-[var(--bg-hover)]">
            <button className="flex min-w-0 flex-1 flex-col text-left" onClick={() => play(item)}>
              <span className="font-semibold">{item.name}</span>
              {item.heard && <span className="line-clamp-2 text-sm text-[var(--fg-secondary)]" data-heard>{item.heard}</span>}
            </button>
            <button className="text-xs" onClick={() => quietly(invoke("show_in_finder", { path: item.path }))}>
              {t("tools.recording.show")}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

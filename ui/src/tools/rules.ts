// The tools page's tiles and the recordings view's rules.
import type { IconName } from "../box/Icon";
import type { ViewId } from "../frame/rules";

export type Tile = { id: string; mark: IconName; view?: ViewId };
export const TOOL_TILES: Tile[] = [{ id: "recording", mark: "microphone", view: "recording" }];

export type RecordingState = { recording: boolean; started_ms: number; seconds: number; level: number; silent: boolean };
export type Recording = { path: string; name: string; modified_ms: number; bytes: number; heard: string };

export const RECORDINGS_REFRESH_MS = 30_000;
export const STATE_POLL_MS = 250;

// 0:59, 1:01, 1:01:01.
export function elapsedText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// The level bar's fill, a whole percentage of 0..1.
export function levelPercent(level: number): number {
  return Math.round(Math.min(1, Math.max(0, Number.isFinite(level) ? level : 0)) * 100);
}

export function asState(answer: unknown): RecordingState | undefined {
  return answer && typeof answer === "object" && typeof (answer as RecordingState).recording === "boolean"
    ? (answer as RecordingState) : undefined;
}

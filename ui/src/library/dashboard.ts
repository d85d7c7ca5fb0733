// The file dashboard store, shared by the library view and the home view: the
// dashboard of one device ("all" is sent as null), with its error kept as
// text. One store per device for the page, so views that show at the same
// time share one answer: a fetch asked while one runs joins it. A re-read
// after a change is made once more after the running one instead, which may
// have read the index before the change.
import { useEffect, useSyncExternalStore } from "react";
import { invoke as bridgeInvoke } from "../bridge";
import { failureText } from "../wording";
import type { FileDashboard } from "./rules";

export interface DashboardState {
  data?: FileDashboard;
  error: string;
  loading: boolean;
}

export interface DashboardStore extends DashboardState {
  refetch: () => void;
  reread: () => void;
}

export const deviceArgument = (deviceId: string) => (deviceId === "all" ? null : deviceId);

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export class FileDashboardStore {
  private state: DashboardState = { error: "", loading: true };
  private readonly watchers = new Set<() => void>();
  private running: Promise<void> | null = null;
  private again = false;

  constructor(private readonly deviceId: string, private readonly invoke: Invoke = bridgeInvoke) {}

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  readonly refetch = (): void => this.fetch(false);
  readonly reread = (): void => this.fetch(true);

  private fetch(afterChange: boolean): void {
    if (this.running) {
      this.again ||= afterChange;
      return;
    }
    this.set({ loading: true });
    this.running = this.invoke("get_file_dashboard", { deviceId: deviceArgument(this.deviceId) })
      .then((answer) => this.set({ data: answer as FileDashboard, error: "" }),
        (failure) => this.set({ error: failureText(failure) }))
      .finally(() => {
        this.running = null;
        if (this.again) {
          this.again = false;
          this.fetch(false);
        } else {
          this.set({ loading: false });
        }
      });
  }

  private set(change: Partial<DashboardState>): void {
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}

const stores = new Map<string, FileDashboardStore>();

export function dashboardStore(deviceId: string): FileDashboardStore {
  let store = stores.get(deviceId);
  if (!store) {
    store = new FileDashboardStore(deviceId);
    stores.set(deviceId, store);
  }
  return store;
}

// Fetched again whenever a view using it mounts or changes device.
export function useFileDashboard(deviceId: string): DashboardStore {
  const store = dashboardStore(deviceId);
  const state = useSyncExternalStore(store.watch, store.snapshot, store.snapshot);
  useEffect(store.refetch, [store]);
  return { ...state, refetch: store.refetch, reread: store.reread };
}

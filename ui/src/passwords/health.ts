// The Health tab's audit. It runs when the tab opens and again after every
// reload of the login list; a late answer of an earlier run is dropped, and a
// failure stands until the tab is opened again.
import { vaultErrorText, type AuditReport } from "./rules";
import type { VaultClient } from "./vaultClient";

export interface HealthState {
  // Null until the first answer.
  report: AuditReport | null;
  error: string | null;
}

export class HealthAudit {
  private state: HealthState = { report: null, error: null };
  private readonly watchers = new Set<() => void>();
  private latest = 0;

  constructor(private readonly client: Pick<VaultClient, "audit">) {}

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  async run(): Promise<void> {
    const run = ++this.latest;
    try {
      const report = await this.client.audit();
      if (run === this.latest) this.update({ report });
    } catch (failure) {
      if (run === this.latest) this.update({ error: vaultErrorText(failure) });
    }
  }

  close(): void {
    this.latest += 1;
    this.watchers.clear();
  }

  private update(change: Partial<HealthState>): void {
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}

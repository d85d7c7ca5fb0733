// The import panel of the Logins tab: a CSV export chosen through the shell's
// open dialog is previewed, then imported. Rows that failed exist only in the
// file, so the file is then never deleted, whatever the box says.
import { importArgs, importButton, importDialogOptions, chosenPath, vaultErrorText, type ImportReport } from "../rules";
import type { VaultClient } from "../vaultClient";

export interface ImportState {
  open: boolean;
  path: string | null;
  report: ImportReport | null;
  deleteTicked: boolean;
  busy: boolean;
  error: string | null;
}

export const CLOSED_IMPORT: ImportState = { open: false, path: null, report: null, deleteTicked: false, busy: false, error: null };

export interface ImporterDeps {
  client: Pick<VaultClient, "importPreview" | "import">;
  // The shell's open dialog: a path, a list of paths, or nothing when cancelled.
  pickFile: (options: ReturnType<typeof importDialogOptions>) => Promise<unknown>;
  // After an import: the notice and the list reload belong to the view.
  imported: (count: number) => void;
}

export class Importer {
  private state: ImportState = CLOSED_IMPORT;
  private readonly watchers = new Set<() => void>();

  constructor(private readonly deps: ImporterDeps) {}

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  open(): void {
    this.update({ ...CLOSED_IMPORT, open: true });
  }

  close(): void {
    if (!this.state.busy) this.update(CLOSED_IMPORT);
  }

  tickDelete(deleteTicked: boolean): void {
    this.update({ deleteTicked });
  }

  async choose(title: string): Promise<void> {
    if (this.state.busy) return;
    const path = chosenPath(await this.deps.pickFile(importDialogOptions(title)).catch(() => null));
    if (path === null || !this.state.open) return;
    this.update({ path, busy: true, error: null });
    try {
      const report = await this.deps.client.importPreview(path);
      if (this.state.path === path) this.update({ report, busy: false });
    } catch (failure) {
      if (this.state.path === path) this.update({ report: null, busy: false, error: vaultErrorText(failure) });
    }
  }

  async run(): Promise<void> {
    const { path, report, deleteTicked, busy } = this.state;
    if (path === null || !report || importButton(report, busy).disabled) return;
    this.update({ busy: true, error: null });
    const args = importArgs(path, report, deleteTicked);
    try {
      const done = await this.deps.client.import(args.path, args.deleteAfter);
      this.update(CLOSED_IMPORT);
      this.deps.imported(done.imported);
    } catch (failure) {
      this.update({ busy: false, error: vaultErrorText(failure) });
    }
  }

  private update(change: Partial<ImportState>): void {
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}

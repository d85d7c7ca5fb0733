// What the engine holds for this machine: the folders it indexes, live scan
// progress, totals and the breakdowns of the file dashboard.
import { useState, type KeyboardEvent, type ReactNode } from "react";
import { openFile } from "../openFile";
import { groupedNumber, kindSymbol, longSize, shortSize, timeAgo } from "../format";
import { boxShortcut } from "../platform";
import { invoke } from "../bridge";
import { Icon } from "../box/Icon";
import { useFileDashboard, type DashboardStore } from "./dashboard";
import { GroupDialog, type Group } from "./GroupDialog";
import { IndexStrip } from "./IndexStrip";
import {
  barPercent, derive, progressBar, progressLine, pulse, recognitionLine, tagTiles, trackingLine,
  type CategoryCount, type Derived, type FileDashboard,
} from "./rules";
import { useLibrary, type Library } from "./useLibrary";

const BUTTON = "rounded-lg border px-3 py-1 text-sm hover:bg-[var(--bg-secondary)] disabled:opacity-50";
const openSearch = () => window.dispatchEvent(new CustomEvent("open:search"));

function pressable(run: () => void) {
  return {
    role: "button",
    tabIndex: 0,
    onClick: run,
    onKeyDown: (event: KeyboardEvent) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      event.preventDefault();
      run();
    },
  };
}

function Panel({ title, line, children }: { title: string; line?: string; children: ReactNode }) {
  return (
    <section className="rounded-xl border p-4">
      <h3 className="font-semibold">{title}</h3>
      {line && <p className="mb-2 text-sm text-[var(--fg-secondary)]">{line}</p>}
      {children}
    </section>
  );
}

function BarRows({ rows, total, empty, open }: { rows: CategoryCount[]; total: number; empty: string; open: (row: CategoryCount) => void }) {
  if (rows.length === 0) return <p className="text-sm">{empty}</p>;
  const counts = rows.map((row) => row.count);
  return (
    <ul className="space-y-1">
      {rows.map((row) => (
        <li key={row.key} data-bar={row.key} {...pressable(() => open(row))} className="cursor-pointer text-sm">
          <div className="flex gap-2">
            <span aria-hidden>{kindSymbol(row.key)}</span>
            <span className="flex-1 truncate">{row.label}</span>
            <span>{groupedNumber(row.count)}</span>
            {row.size_bytes > 0 && <span className="text-[var(--fg-secondary)]">{shortSize(row.size_bytes)}</span>}
          </div>
          <div className="h-1 rounded bg-sky-500" style={{ width: `${barPercent(row.count, total, counts)}%` }} />
        </li>
      ))}
    </ul>
  );
}

function Header({ library }: { library: Library }) {
  return (
    <header className="flex items-start justify-between">
      <div>
        <h2 className="flex items-center gap-2 text-[24px] font-semibold">
          Your Vault
          <span className="rounded-full border px-2 text-xs font-normal"><span className="text-emerald-500">●</span> 100% local</span>
        </h2>
        <p className="text-sm text-[var(--fg-secondary)]">Everything you know — owned by you, stored on this device.</p>
      </div>
      <div className="text-right text-xs">
        <p>Last updated</p>
        <p>{library.updatedAt?.toLocaleTimeString() ?? "—"}</p>
        <button title="Refresh data" aria-label="Refresh data" disabled={library.loading} onClick={library.refreshStats}
          className={library.loading ? "animate-spin" : ""}>⟳</button>
      </div>
    </header>
  );
}

function Welcome({ derived, library }: { derived: Derived; library: Library }) {
  return (
    <section className="rounded-xl border p-4">
      <span className="rounded-full border px-2 text-xs">Search-first workspace</span>
      <h3 className="mt-2 text-lg font-semibold">Your files are private, local, and ready when you are.</h3>
      <p className="text-sm">
        Start with a folder, let Velk index in the background, then open search any time with {boxShortcut()}.
      </p>
      <div className="mt-2 flex gap-2">
        <button className={BUTTON} onClick={openSearch}>Open search {boxShortcut()}</button>
        <button className={BUTTON} onClick={library.addFolder}>{derived.empty ? "Add your first folder" : "Add a folder"}</button>
      </div>
    </section>
  );
}

const PULSE_ICONS = { error: "⚠", complete: "✓", scanning: "〜", idle: "✦" };

function Pulse({ derived, library }: { derived: Derived; library: Library }) {
  const { status, progress, ocr, stats } = library;
  const words = pulse(status, derived, library.scanError, stats);
  const tone = status === "error" ? "border-red-400 bg-red-50" : status === "complete" ? "border-emerald-400 bg-emerald-50" : "";
  const folders = library.sources.length || stats?.data_sources.length || 0;
  const recognition = ocr && recognitionLine(ocr);
  const toneClass = { green: "text-emerald-600", amber: "text-amber-600", red: "text-red-600" };
  return (
    <section data-pulse={status} className={`rounded-xl border p-4 ${tone}`}>
      <div className="flex justify-between gap-4">
        <div>
          <p className="text-xs"><span aria-hidden className={status === "scanning" ? "animate-pulse" : ""}>{PULSE_ICONS[status]}</span> Data Pulse</p>
          <h3 className="font-semibold">{words.heading}</h3>
          <p className="text-sm">{words.line}</p>
        </div>
        <div className="text-right text-sm">
          <button className={BUTTON} onClick={openSearch}>Search now</button>
          {derived.hasSources && <p>{trackingLine(folders)}</p>}
        </div>
      </div>
      {progress && (status === "scanning" || status === "complete") && (
        <div className="mt-2">
          <div className="h-2 rounded bg-[var(--bg-secondary)]">
            <div data-progress className="h-2 rounded bg-sky-500" style={{ width: `${progressBar(progress)}%` }} />
          </div>
          <p className="text-xs">{progressLine(progress, status)}</p>
        </div>
      )}
      {recognition && <p className={`mt-2 text-xs ${toneClass[recognition.tone]}`}>{recognition.text}</p>}
    </section>
  );
}

function Card({ card, title, value, line }: { card?: string; title: string; value: string; line: string }) {
  return (
    <div data-card={card} className="rounded-xl border p-3">
      <p className="text-xs text-[var(--fg-secondary)]">{title}</p>
      <p data-card-value className="text-xl font-semibold">{value}</p>
      <p data-card-line className="text-xs">{line}</p>
    </div>
  );
}

function Cards({ library, dashboard }: { library: Library; dashboard: DashboardStore }) {
  const { stats, loading } = library;
  const data = dashboard.data;
  const waiting = "...";
  const photos = data?.formats.find((row) => row.key === "photos");
  const allFiles = data?.totals.total_files ?? 0;
  const health = data?.health;
  const photoLine = !data ? "Reading index"
    : !photos || allFiles === 0 ? "None found yet"
    : `${Math.round((photos.count / allFiles) * 100)}% of your files · ${longSize(photos.size_bytes)}`;
  const recognised = health && health.total > 0 ? Math.round((health.classified / health.total) * 100) : 0;
  return (
    <div className="grid grid-cols-1 gap-3 md:grid-cols-2 lg:grid-cols-3">
      <Card card="files" title="Indexed files" value={data ? groupedNumber(allFiles) : waiting} line={allFiles > 0 ? "Ready to search" : "Getting started"} />
      <Card card="photos" title="Photos" value={data ? groupedNumber(photos?.count ?? 0) : waiting} line={photoLine} />
      <Card card="pages" title="Saved web pages" value={loading ? waiting : groupedNumber(library.pageCount)}
        line={library.pageCount > 0 ? "From Velk Browser" : "Open Velk Browser to save"} />
      <Card card="chats" title="Saved chats" value={groupedNumber(stats?.total_chat_threads ?? 0)} line="Conversation history" />
      <Card card="managed" title="Data managed" value={data ? longSize(data.totals.total_size_bytes) : waiting}
        line={data ? `Total size of the ${groupedNumber(allFiles)} files Velk indexed` : "Reading index"} />
      <Card card="recognised" title="Recognised" value={health ? `${recognised}%` : waiting}
        line={health ? `${groupedNumber(health.classified)} of ${groupedNumber(health.total)} have a category` : "Reading index"} />
      <Card card="unread" title="Couldn’t be read" value={health ? groupedNumber(health.failed) : waiting}
        line={!health ? "Reading index" : health.failed === 0 ? "Every file was read" : "Reasons are listed further down"} />
    </div>
  );
}

function Breakdown({ data, open }: { data: FileDashboard; open: (group: Group) => void }) {
  const tiles = tagTiles(data);
  const total = data.totals.total_files;
  const wasted = data.duplicates.reduce((sum, group) => sum + group.wasted_bytes, 0);
  const { health } = data;
  return (
    <>
      <Panel title="What Velk found" line={tiles.length === 0
        ? "Tags appear here as content is recognised, or as you add your own."
        : "Tags on your files. A file can carry several, so these overlap and do not add up to your total."}>
        {tiles.length === 0 ? <p className="text-sm">Nothing tagged yet. Add a folder and these fill in as files are read.</p> : (
          <div className="grid grid-cols-2 gap-2 md:grid-cols-3 lg:grid-cols-4">
            {tiles.map((tile) => (
              <div key={tile.key} data-tile={tile.key} {...pressable(() => open({ axis: "tag", key: tile.key, label: tile.key }))}
                className="cursor-pointer rounded-lg border p-2 text-sm">
                <span aria-hidden>{kindSymbol(tile.key)}</span> <b>{groupedNumber(tile.count)}</b> {tile.label}
                {tile.yours && <span title="A tag you added" className="ml-1 rounded border px-1 text-[10px]">yours</span>}
                {tile.size_bytes > 0 && <span className="ml-1 text-xs">{shortSize(tile.size_bytes)}</span>}
              </div>
            ))}
          </div>
        )}
      </Panel>
      <Panel title="By format" line="Every file has exactly one format, so these add up to your total — unlike the categories above, which overlap. Click a row to see the files.">
        <BarRows rows={data.formats} total={total} empty="No files indexed yet."
          open={(row) => open({ axis: "format", key: row.key, label: row.label })} />
      </Panel>
      {data.cameras.length > 0 && (
        <Panel title="Cameras" line="Photos grouped by the device that took them, including phones you no longer use. Click a camera to see its photos.">
          <BarRows rows={data.cameras} total={total} empty="" open={(row) => open({ axis: "camera", key: row.key, label: row.label })} />
        </Panel>
      )}
      <div className="grid gap-3 lg:grid-cols-2">
        <Panel title="Duplicates" line={wasted > 0
          ? `${shortSize(wasted)} recoverable by keeping one copy of each.`
          : "Identical files, matched by content hash rather than by name."}>
          {data.duplicates.length === 0 ? <p className="text-sm">No duplicates found.</p> : data.duplicates.map((group) => (
            <div key={group.content_hash} title={`Show all ${group.copies} copies`} className="cursor-pointer text-sm"
              {...pressable(() => open({ axis: "duplicate", key: group.content_hash, label: `Copies of ${group.sample_name}` }))}>
              <span>{group.sample_name}</span>{" "}
              <span className="text-[var(--fg-secondary)]">{group.copies}× · {shortSize(group.wasted_bytes)} wasted</span>
            </div>
          ))}
        </Panel>
        <Panel title="Busiest folders" line="Where your files actually live, by count — distinct from the folders you asked Velk to watch.">
          <BarRows rows={data.top_directories} total={total} empty="No folders indexed."
            open={(row) => open({ axis: "directory", key: row.key, label: row.label })} />
        </Panel>
      </div>
      {health.failed > 0 && health.top_errors.length > 0 && (
        <Panel title="Why some files could not be read"
          line={`${groupedNumber(health.failed)} of ${groupedNumber(health.total)} files could not be opened or parsed. They are still searchable by name.`}>
          {health.top_errors.map((row) => (
            <p key={row.reason} className="flex justify-between font-mono text-xs"><span>{row.reason}</span><span>{groupedNumber(row.count)}</span></p>
          ))}
        </Panel>
      )}
    </>
  );
}

function DashboardPanels({ dashboard, open }: { dashboard: DashboardStore; open: (group: Group) => void }) {
  if (dashboard.error) {
    return (
      <section role="alert" className="rounded-xl border border-red-400 bg-red-50 p-4">
        <h3 className="font-semibold text-red-700">Could not read the index</h3>
        <p className="font-mono text-xs">{dashboard.error}</p>
        <p className="text-sm">Shown instead of empty panels on purpose — zeros would look like a correct answer.</p>
        <button className={BUTTON} onClick={dashboard.refetch}>Retry</button>
      </section>
    );
  }
  return dashboard.data ? <Breakdown data={dashboard.data} open={open} /> : null;
}

function GettingStarted() {
  const steps = [
    ["1. Pick a folder", "Start with Documents, Notes, or any project directory you search often."],
    ["2. Let indexing run", "File scanning runs in the background. This view will show live progress as content lands."],
    ["3. Ask Velk anything", `Open Chat to ask questions grounded in your files. Use ${boxShortcut()} for quick file lookup.`],
  ];
  return (
    <section>
      <h3 className="font-semibold">Getting started</h3>
      <div className="grid gap-3 md:grid-cols-3">
        {steps.map(([title, line]) => <Card key={title} title="" value={title} line={line} />)}
      </div>
    </section>
  );
}

function RecentPages({ library }: { library: Library }) {
  const pages = library.pages.slice(0, 5);
  if (pages.length === 0) return null;
  return (
    <Panel title="Recent browsing" line="Pages saved by Velk Browser — all stored locally on your device.">
      {pages.map((page) => (
        <div key={String(page.id)} className="text-sm">
          <p className="truncate">{page.title || page.url}</p>
          <p className="text-xs text-[var(--fg-secondary)]">{page.domain} · {groupedNumber(page.word_count)} words</p>
        </div>
      ))}
    </Panel>
  );
}

function RecentFiles({ library }: { library: Library }) {
  const files = library.stats?.recent_files.slice(0, 10) ?? [];
  if (files.length === 0) return null;
  return (
    <Panel title="Recently indexed" line="Fresh content that just became searchable.">
      <button className="text-sm underline" onClick={openSearch}>Search</button>
      {files.map((file) => (
        <div key={file.path} title={`Open ${file.name}`} className="flex cursor-pointer gap-2 text-sm"
          {...pressable(() => void invoke("open_file_path", { path: file.path }))}>
          <div className="min-w-0 flex-1">
            <p className="truncate">{file.name}</p>
            <p className="truncate text-xs text-[var(--fg-secondary)]">{file.path}</p>
          </div>
          <span className="text-xs">{longSize(file.size_bytes)}</span>
          <span className="text-xs">{timeAgo(file.indexed_at)}</span>
        </div>
      ))}
    </Panel>
  );
}

function Folders({ library }: { library: Library }) {
  const folders = library.stats?.data_sources ?? [];
  if (folders.length === 0) return null;
  return (
    <Panel title="Indexed Folders on This Device" line="These folders are local to this machine and feed its search index.">
      <button className={BUTTON} title="Add Local Folder" onClick={library.addFolder}>Add Path</button>
      <ul className="max-h-[600px] overflow-auto">
        {folders.map((folder) => {
          const removing = library.removing.has(folder.path);
          return (
            <li key={folder.path} data-folder={folder.path} className="flex items-center gap-2 py-1 text-sm">
              <Icon name="folder" className={folder.enabled ? "text-[var(--accent)]" : ""} />
              <div className="min-w-0 flex-1">
                <p className="truncate">{folder.path.split("/").filter(Boolean).pop() || folder.path}</p>
                <p className="truncate text-xs text-[var(--fg-secondary)]">{folder.path}</p>
              </div>
              <span className="rounded border px-1 text-[10px]">{folder.source === "auto-discovered" ? "Auto" : "Custom"}</span>
              <span title={folder.enabled ? "Active" : "Disabled"} className={folder.enabled ? "text-emerald-500" : "text-gray-400"}>●</span>
              <button title="Remove folder" aria-label="Remove folder" disabled={removing}
                onClick={() => library.removeFolder(folder.path)}>{removing ? <span className="animate-spin">◌</span> : "✕"}</button>
            </li>
          );
        })}
      </ul>
    </Panel>
  );
}

export function LibraryView({ deviceId = "all" }: { deviceId?: string }) {
  const dashboard = useFileDashboard(deviceId);
  const library = useLibrary(deviceId, dashboard.reread);
  const [group, setGroup] = useState<Group | undefined>();
  const derived = derive(library.loading, library.sources, library.stats);

  if (!library.stats && library.loading) return <p role="status">Preparing your vault…</p>;
  if (!library.stats && library.error) {
    return (
      <section role="alert">
        <h3 className="font-semibold">Failed to load your vault</h3>
        <p>{library.error}</p>
        <button className={BUTTON} onClick={library.refreshStats}>Retry</button>
      </section>
    );
  }
  return (
    <div data-library className="space-y-4">
      <Header library={library} />
      <Welcome derived={derived} library={library} />
      <Pulse derived={derived} library={library} />
      <IndexStrip />
      {derived.empty && <GettingStarted />}
      {derived.warming && (
        <Panel title="Search warming up" line="Your folders are configured, but no indexed file content is available yet. Keep this app open for the first scan, then use the omnibar to verify search is returning hits.">
          <button className={BUTTON} onClick={library.refreshStats}>Refresh index state</button>
        </Panel>
      )}
      <Cards library={library} dashboard={dashboard} />
      <DashboardPanels dashboard={dashboard} open={setGroup} />
      <RecentPages library={library} />
      <div className="grid gap-3 lg:grid-cols-2">
        <RecentFiles library={library} />
        <Folders library={library} />
      </div>
      {group && <GroupDialog group={group} deviceId={deviceId} onClose={() => setGroup(undefined)} />}
    </div>
  );
}

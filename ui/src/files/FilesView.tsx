// The files view: documents, receipts, IDs and one tab per other kind, each
// row with its kinds to edit. A "files:show" request picks a fixed tab, even
// while the view is hidden.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, quietly } from "../bridge";
import { Icon } from "../box/Icon";
import { KindChips } from "../box/KindChips";
import { openFile } from "../openFile";
import {
  FILES_LIMIT, FILES_REFRESH_MS, FIXED_TABS, asList, groupOf, isFixedTab, kindName, kindTabs,
  type GroupFile, type Kind, type Tab,
} from "./rules";

export function FilesView({ active }: { active: boolean }) {
  const { t, i18n } = useTranslation();
  const [tab, setTab] = useState<Tab>("documents");
  const [rows, setRows] = useState<GroupFile[]>();
  const [kinds, setKinds] = useState<Kind[]>([]);
  const [chips, setChips] = useState<string>();

  useEffect(() => {
    const show = (event: Event) => {
      const wanted = (event as CustomEvent).detail;
      if (isFixedTab(wanted)) setTab(wanted);
    };
    window.addEventListener("files:show", show);
    return () => window.removeEventListener("files:show", show);
  }, []);
  useEffect(() => {
    if (!active) return;
    setRows(undefined);
    const load = () => {
      invoke("get_group_files", { ...groupOf(tab), limit: FILES_LIMIT })
        .then((answer) => setRows(asList<GroupFile>(answer)), () => setRows((kept) => kept ?? []));
      invoke("list_kinds").then((answer) => setKinds(asList<Kind>(answer)), () => {});
    };
    load();
    const timer = setInterval(load, FILES_REFRESH_MS);
    return () => clearInterval(timer);
  }, [active, tab]);

  const tabs = kindTabs(kinds);
  const openKind = tab.startsWith("kind:") ? kinds.find((k) => `kind:${k.key}` === tab) : undefined;
  const kindShown = openKind ? kindName(openKind, i18n.language) : tab.slice("kind:".length);
  const fixed = isFixedTab(tab) ? tab : undefined;

  return (
    <div className="flex flex-col gap-4" data-files={tab}>
      <h1 className="text-[24px] font-semibold">{t("files.title")}</h1>
      {rows && (
        <p className="text-sm" data-files-count>
          {fixed ? t(`files.count.${fixed}`, { count: rows.length }) : t("files.count.kind", { count: rows.length, kind: kindShown })}
        </p>
      )}
      <div role="tablist" className="flex flex-wrap gap-1">
        {[...FIXED_TABS.map((id) => ({ id: id as Tab, label: t(`files.kind.${id}`) })),
          ...tabs.map((kind) => ({ id: `kind:${kind.key}` as Tab, label: kindName(kind, i18n.language) }))].map(({ id, label }) => (
          <button key={id} role="tab" aria-selected={tab === id} data-files-tab={id} onClick={() => setTab(id)}
            className="rounded border px-2 py-0.5 text-sm aria-selected:bg-[var(--bg-hover)] aria-selected:font-semibold">
            {label}
          </button>
        ))}
      </div>
      {rows && rows.length === 0 && (
        <p className="text-[var(--fg-secondary)]">
          {fixed ? t(`files.none.${fixed}`) : t("files.none.kind", { kind: kindShown })}
        </p>
      )}
      <ul className="flex flex-col">
        {(rows ?? []).map((file) => (
          <li key={file.path} className="group flex flex-col" data-file={file.path}>
            <div className="flex items-center gap-3 hover:bg-[var(--bg-hover)]">
              <button className="flex min-w-0 flex-1 items-center gap-3 text-left" onClick={() => void openFile(file.path)}>
                <Icon name="document" />
                <span className="truncate">{file.name}</span>
                <span className="truncate font-mono text-xs text-[var(--fg-secondary)]">{file.shown}</span>
                <span className="ml-auto shrink-0 text-xs">
                  {file.indexed_at > 0 ? new Date(file.indexed_at * 1000).toLocaleDateString(i18n.language) : ""}
                </span>
              </button>
              <button className="invisible text-xs group-hover:visible" aria-expanded={chips === file.path}
                onClick={() => setChips(chips === file.path ? undefined : file.path)}>{t("kinds.toggle")}</button>
              <button className="invisible text-xs group-hover:visible"
                onClick={() => quietly(invoke("show_in_finder", { path: file.path }))}>{t("files.reveal")}</button>
            </div>
            {chips === file.path && <KindChips path={file.path} />}
          </li>
        ))}
      </ul>
    </div>
  );
}

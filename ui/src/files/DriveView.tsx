// The drive view: this computer and each disk with what was read on it, and
// the file servers on this network, to connect to by name or typed address.
import { useEffect, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke, quietly } from "../bridge";
import { Icon } from "../box/Icon";
import { currentLanguage } from "../i18n";
import { openFile } from "../openFile";
import { platformWords } from "../platform";
import {
  DRIVES_REFRESH_MS, SHARES_REFRESH_MS, asList, driveName,
  type Drive, type DriveContents, type Share,
} from "./rules";

const NO_CONTENTS: DriveContents = { kinds: [], folders: [], latest: [] };

export function DriveView({ active }: { active: boolean }) {
  const { t } = useTranslation();
  const [alias, setAlias] = useState("");
  const [drives, setDrives] = useState<Drive[]>();
  const [shares, setShares] = useState<Share[]>([]);
  const [open, setOpen] = useState<{ path: string; contents?: DriveContents }>();
  const [address, setAddress] = useState("");
  const [connecting, setConnecting] = useState(false);
  const [refused, setRefused] = useState(false);

  useEffect(() => {
    invoke("get_local_identity").then((identity) => {
      const named = (identity as { alias?: unknown } | null)?.alias;
      if (typeof named === "string") setAlias(named);
    }, () => {});
  }, []);
  useEffect(() => {
    if (!active) return;
    const readDrives = () => invoke("drives").then((list) => setDrives(asList<Drive>(list)), () => setDrives((kept) => kept ?? []));
    const readShares = () => invoke("shares_nearby").then((list) => setShares(asList<Share>(list)), () => {});
    readDrives();
    readShares();
    const timers = [setInterval(readDrives, DRIVES_REFRESH_MS), setInterval(readShares, SHARES_REFRESH_MS)];
    return () => timers.forEach(clearInterval);
  }, [active]);

  const choose = (drive: Drive) => {
    if (open?.path === drive.path) {
      setOpen(undefined);
      return;
    }
    setOpen({ path: drive.path });
    invoke("drive_contents", { path: drive.path, mac: drive.kind === "mac" }).then(
      (contents) => setOpen((now) => (now?.path === drive.path ? { path: drive.path, contents: contents as DriveContents } : now)),
      () => setOpen((now) => (now?.path === drive.path ? { path: drive.path, contents: NO_CONTENTS } : now)));
  };
  const connect = (target: string) => {
    if (!target.trim() || connecting) return;
    setRefused(false);
    setConnecting(true);
    invoke("connect_share", { address: target }).then(() => setAddress(""), () => setRefused(true))
      .finally(() => setConnecting(false));
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    connect(address);
  };
  const deviceName = platformWords(currentLanguage() ?? "en").deviceName;

  return (
    <div className="flex flex-col gap-5" data-drive>
      <h1 className="text-[24px] font-semibold">{t("drive.title")}</h1>
      <ul className="flex flex-col gap-1">
        {(drives ?? []).map((drive) => (
          <li key={drive.path} data-drive-row={drive.kind} data-drive-path={drive.path}>
            <button className="flex w-full items-center gap-3 text-left hover:bg-[var(--bg-hover)]" title={drive.path}
              aria-expanded={open?.path === drive.path} onClick={() => choose(drive)}>
              <Icon name={drive.kind === "network" ? "globe" : drive.kind === "mac" ? "dashboard" : "folder"} />
              <span className="flex flex-col">
                <span>{driveName(drive, alias, deviceName)}</span>
                <span className="text-xs text-[var(--fg-secondary)]">
                  {t(`drive.kind.${drive.kind}`)}{drive.here ? "" : ` · ${t("drive.away")}`}
                </span>
              </span>
              <span className="ml-auto text-sm">{t("drive.files", { count: drive.files })}</span>
            </button>
            {open?.path === drive.path && open.contents && <Contents drive={drive} contents={open.contents} />}
          </li>
        ))}
      </ul>

      <section className="flex flex-col gap-2" data-nearby>
        <h2 className="font-semibold">{t("drive.nearby.title")}</h2>
        {shares.map((share) => (
          <div key={share.url} className="flex items-center gap-3" title={share.url} data-share={share.url}>
            <Icon name="globe" />
            <span>{share.name}</span>
            <span className="text-xs text-[var(--fg-secondary)]">{share.host}</span>
            <button className="ml-auto rounded border px-2 py-0.5 text-sm disabled:opacity-50" disabled={connecting}
              onClick={() => connect(share.url)}>{t("drive.nearby.connect")}</button>
          </div>
        ))}
        <form className="flex gap-2" onSubmit={submit}>
          <input className="flex-1 rounded border px-2 py-1" name={t("drive.nearby.address")} aria-label={t("drive.nearby.address")}
            placeholder={t("drive.nearby.address")} value={address}
            onChange={(event) => { setAddress(event.target.value); setRefused(false); }} />
          <button type="submit" className="rounded border px-3 py-1 text-sm disabled:opacity-50"
            disabled={connecting || !address.trim()}>{t("drive.nearby.connect")}</button>
        </form>
        {refused && <p role="alert" className="text-sm">{t("drive.nearby.notAServer")}</p>}
      </section>
    </div>
  );

  function Contents({ drive, contents }: { drive: Drive; contents: DriveContents }) {
    return (
      <div className="ml-8 flex flex-col gap-2 py-2 text-sm" data-drive-contents>
        {!drive.here && <p>{t("drive.awayNote")}</p>}
        {contents.kinds.length > 0 && (
          <p>{contents.kinds.map((k) => t(`home.since.kinds.${k.what}`, { count: k.count })).join(" · ")}</p>
        )}
        <ul>
          {contents.folders.map((folder) => (
            <li key={folder.path}>
              <button className="flex w-full justify-between enabled:hover:underline" disabled={!drive.here} title={folder.path}
                onClick={() => quietly(invoke("show_in_finder", { path: folder.path }))}>
                <span>{folder.name}</span><span>{folder.files}</span>
              </button>
            </li>
          ))}
        </ul>
        {contents.latest.length > 0 && (
          <>
            <h3 className="font-semibold">{t("drive.latest")}</h3>
            <ul>
              {contents.latest.map((file) => (
                <li key={file.path}>
                  <button className="enabled:hover:underline" disabled={!drive.here} title={file.path}
                    onClick={() => void openFile(file.path)}>{file.name}</button>
                </li>
              ))}
            </ul>
          </>
        )}
        {drive.here && (
          <button className="self-start rounded border px-2 py-0.5" onClick={() => quietly(invoke("show_in_finder", { path: drive.path }))}>
            {t("drive.showInFinder")}
          </button>
        )}
      </div>
    );
  }
}

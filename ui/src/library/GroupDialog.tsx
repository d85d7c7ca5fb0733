// The files of one tag, format, camera, folder or duplicate group.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";
import { shortSize } from "../format";
import { openFile } from "../openFile";
import { failureText } from "../wording";
import { deviceArgument } from "./dashboard";
import { capitalised, groupCountLine } from "./rules";

export interface Group {
  axis: "tag" | "format" | "camera" | "directory" | "duplicate";
  key: string;
  label: string;
}

interface GroupFile {
  name: string;
  path: string;
  size_bytes: number;
}

const LIMIT = 500;

export function GroupDialog({ group, deviceId, onClose }: { group: Group; deviceId: string; onClose: () => void }) {
  const { t } = useTranslation();
  const [files, setFiles] = useState<GroupFile[] | undefined>();
  const [error, setError] = useState("");

  useEffect(() => {
    let gone = false;
    setFiles(undefined);
    setError("");
    invoke("get_group_files", { axis: group.axis, key: group.key, deviceId: deviceArgument(deviceId), limit: LIMIT }).then(
      (answer) => !gone && setFiles(Array.isArray(answer) ? (answer as GroupFile[]) : []),
      (failure) => !gone && setError(failureText(failure)),
    );
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => {
      gone = true;
      window.removeEventListener("keydown", onKey);
    };
  }, [group.axis, group.key, deviceId]);

  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/30 backdrop-blur-sm" onClick={onClose}>
      <div role="dialog" aria-label={capitalised(group.label)} onClick={(event) => event.stopPropagation()}
        className="flex max-h-[80vh] w-full max-w-[42rem] flex-col rounded-xl bg-[var(--bg-primary,white)] shadow-xl">
        <header className="flex items-center justify-between border-b px-4 py-3">
          <h3 className="font-semibold">
            {capitalised(group.label)}
            {files && <span className="ml-2 text-sm font-normal">{groupCountLine(files.length)}</span>}
          </h3>
          <button onClick={onClose}>{t("library.group.close")}</button>
        </header>
        <div className="overflow-auto p-2">
          {error ? <p className="text-red-600">{error}</p>
            : !files ? <p>{t("library.group.loading")}</p>
            : files.length === 0 ? <p>{t("library.group.gone")}</p>
            : files.map((file) => (
              <div key={file.path} role="button" tabIndex={0} title={t("library.group.open", { name: file.name })} className="group flex gap-2 rounded px-2 py-1 hover:bg-[var(--bg-secondary)]"
                onClick={() => void openFile(file.path)} onKeyDown={(event) => event.key === "Enter" && void openFile(file.path)}>
                <div className="min-w-0 flex-1">
                  <p className="truncate">{file.name}</p>
                  <p className="truncate text-xs text-[var(--fg-secondary)]">{file.path}</p>
                </div>
                <span className="text-xs">{shortSize(file.size_bytes)}</span>
                <button className="invisible group-hover:visible" title={t("library.group.reveal")} onClick={(event) => {
                  event.stopPropagation();
                  invoke("show_in_finder", { path: file.path }).catch(() => undefined);
                }}>↗</button>
              </div>
            ))}
        </div>
      </div>
    </div>
  );
}

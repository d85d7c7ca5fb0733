import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ChatsView } from "../chats/ChatsView";
import { ContactsView } from "../contacts/ContactsView";
import { DevicesView } from "../devices/DevicesView";
import { DriveView } from "../files/DriveView";
import { FilesView } from "../files/FilesView";
import { MusicView } from "../files/MusicView";
import { HistoryView } from "../history/HistoryView";
import { HomeView } from "../home/HomeView";
import { LibraryView } from "../library/LibraryView";
import { ModelsView } from "../models/ModelsView";
import { PasswordsView } from "../passwords/PasswordsView";
import { PhotosView } from "../photos/PhotosView";
import { PlacesView } from "../photos/PlacesView";
import { SettingsView } from "../settings/SettingsView";
import { TeamView } from "../team/TeamView";
import { PageHistory } from "../web/PageHistory";
import { ThoughtsView } from "../thoughts/ThoughtsView";
import { RecordingView } from "../tools/RecordingView";
import { ToolsView } from "../tools/ToolsView";
import { SUB_VIEWS, type ViewId } from "./rules";

const request = (name: string, url: string) => window.dispatchEvent(new CustomEvent(name, { detail: { url } }));
// The browsing view's history opens a page in a tab, and a page's kept words in the page copy.
const BROWSING = { open: (url: string) => request("velk-open-page", url), read: (row: { url: string }) => request("velk-open-copy", row.url) };

// Views that later work fills in; each is mounted once and kept, told whether it is shown.
// The question slot holds the open questions the frame hands it as children,
// the web slot the web view, the mail slot the mail view.
export function ViewSlot({ id, active, seen, copyUrl, onParent, children }: {
  id: ViewId;
  active: boolean;
  seen: boolean;
  copyUrl: string;
  onParent: (view: ViewId) => void;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  if (id === "browsing" && !active) return null;
  if (id === "page-copy" && !(active && copyUrl)) return null;
  if (id === "thoughts" && !seen) return null;
  const sub =
    id === "page-copy" ? { parent: "browsing" as ViewId, parentLabel: "nav.web", label: "" } : SUB_VIEWS[id];
  return (
    // The web view's pages reach the window's bottom edge: its slot is the main area's full height.
    <section data-view-id={id} data-active={active} hidden={!active} className={id === "web" ? "h-full px-6 pt-6" : "p-6"}>
      {sub && (
        <p className="mb-2 text-sm">
          <button className="hover:underline" onClick={() => onParent(sub.parent)}>{t(sub.parentLabel)}</button> ›{" "}
          {sub.label ? t(sub.label) : copyUrl}
        </p>
      )}
      {id === "browsing" && <h2 className="text-[24px] font-semibold">{t("nav.web")}</h2>}
      {id === "home" ? <HomeView active={active} onShow={onParent} />
        : id === "dashboard" ? <LibraryView /> : id === "question" || id === "web" || id === "email" ? children : id === "models" ? <ModelsView active={active} />
        : id === "passwords" ? <PasswordsView active={active} />
        : id === "settings" ? <SettingsView active={active} />
        : id === "photos" ? <PhotosView active={active} /> : id === "places" ? <PlacesView active={active} />
        : id === "files" ? <FilesView active={active} /> : id === "music" ? <MusicView active={active} />
        : id === "drive" ? <DriveView active={active} />
        : id === "history" ? <HistoryView active={active} />
        : id === "thoughts" ? <ThoughtsView active={active} />
        : id === "browsing" ? <PageHistory active={active} handlers={BROWSING} />
        : id === "team" ? <TeamView active={active} onChats={() => onParent("chats")} />
        : id === "contacts" ? <ContactsView active={active} onChats={() => onParent("chats")} />
        : id === "chats" ? <ChatsView active={active} />
        : id === "velk-devices" ? <DevicesView active={active} />
        : id === "tools" ? <ToolsView onShow={onParent} /> : id === "recording" ? <RecordingView active={active} />
        : <p className="text-[var(--fg-secondary)]">{t("common.comingSoon")}</p>}
    </section>
  );
}

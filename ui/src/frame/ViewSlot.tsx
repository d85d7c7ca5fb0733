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
import { PageCopyView } from "../home/PageCopyView";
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

const SLOT_CLASS: Partial<Record<ViewId, string>> = { web: "h-full px-6 pt-6", thoughts: "flex h-full flex-col p-6" };
const request = (name: string, url: string) => window.dispatchEvent(new CustomEvent(name, { detail: { url } }));
// The browsing view's history opens a page in a tab, and a page's kept words in the page copy.
const BROWSING = { open: (url: string) => request("velk-open-page", url), read: (row: { url: string }) => request("velk-open-copy", row.url) };

// Every view id has its own view; each is mounted once and kept, told whether it is shown.
// The question slot holds the open questions the frame hands it as children,
// the web slot the web view, the mail slot the mail view.
export function ViewSlot({ id, active, seen, copy, onCopyTitle, onParent, children }: {
  id: ViewId;
  active: boolean;
  seen: boolean;
  copy: { url: string; title: string };
  onCopyTitle: (title: string) => void;
  onParent: (view: ViewId) => void;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  if (id === "browsing" && !active) return null;
  if (id === "page-copy" && !(active && copy.url)) return null;
  if (id === "thoughts" && !seen) return null;
  const sub =
    id === "page-copy" ? { parent: "browsing" as ViewId, parentLabel: "nav.web", label: "" } : SUB_VIEWS[id];
  return (
    // The web view's pages reach the window's bottom edge, and the thoughts' chat fills what its list
    // leaves: their slots are the main area's full height.
    <section data-view-id={id} data-active={active} hidden={!active} className={SLOT_CLASS[id] ?? "p-6"}>
      {sub && (
        <p className="mb-2 text-sm">
          <button className="hover:underline" onClick={() => onParent(sub.parent)}>{t(sub.parentLabel)}</button> ›{" "}
          {sub.label ? t(sub.label) : copy.title || copy.url}
        </p>
      )}
      {id === "browsing" && <h2 className="text-[24px] font-semibold">{t("nav.web")}</h2>}
      {drawn()}
    </section>
  );

  function drawn(): ReactNode {
    switch (id) {
      case "question": case "web": case "email": return children;
      case "home": return <HomeView active={active} onShow={onParent} />;
      case "dashboard": return <LibraryView />;
      case "models": return <ModelsView active={active} />;
      case "passwords": return <PasswordsView active={active} />;
      case "settings": return <SettingsView active={active} />;
      case "photos": return <PhotosView active={active} />;
      case "places": return <PlacesView active={active} />;
      case "files": return <FilesView active={active} />;
      case "music": return <MusicView active={active} />;
      case "drive": return <DriveView active={active} />;
      case "history": return <HistoryView active={active} />;
      case "thoughts": return <ThoughtsView active={active} />;
      case "browsing": return <PageHistory active={active} handlers={BROWSING} />;
      case "page-copy": return <PageCopyView url={copy.url} onTitle={onCopyTitle} />;
      case "team": return <TeamView active={active} onChats={() => onParent("chats")} />;
      case "contacts": return <ContactsView active={active} onChats={() => onParent("chats")} />;
      case "chats": return <ChatsView active={active} />;
      case "velk-devices": return <DevicesView active={active} />;
      case "tools": return <ToolsView onShow={onParent} />;
      case "recording": return <RecordingView active={active} />;
      default: {
        // A view id added to the frame's list without a view fails the build here.
        const unknown: never = id;
        return unknown;
      }
    }
  }
}

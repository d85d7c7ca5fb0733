// The person's contacts on Velk: the kept copy at once, then the fresh list;
// choosing one opens the direct chat and hands over to the chats view.
// Every name here comes from outside and is drawn as text only.
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";
import { WindowedList } from "../WindowedList";
import { badge, ordered, people, shownName, type Person } from "./rules";

// A row's height before it is drawn and measured.
const CONTACT_ROW_PX = 48;

export function ContactsView({ active, onChats }: { active: boolean; onChats: () => void }) {
  const { t, i18n } = useTranslation();
  const [list, setList] = useState<Person[]>();
  const [unreachable, setUnreachable] = useState(false);

  useEffect(() => {
    if (!active) return;
    let current = true;
    invoke("velk_chat_kept", { key: "contacts" }).then((kept) => {
      const copy = people(kept);
      if (current && copy) setList((shown) => shown ?? copy);
    }, () => {});
    invoke("velk_chat_contacts").then((fresh) => {
      if (!current) return;
      setList(people(fresh) ?? []);
      setUnreachable(false);
    }, () => current && setUnreachable(true));
    return () => {
      current = false;
    };
  }, [active]);

  // Sorted once per list: the collation is the costly part of drawing thousands.
  const shown = useMemo(() => (list ? ordered(list, i18n.language) : []), [list, i18n.language]);

  const open = (person: Person) =>
    invoke("velk_chat_open_with", { accountId: person.account_id }).then(() => onChats(), () => {});

  return (
    <div className="mx-auto max-w-xl">
      <h2 className="text-[24px] font-semibold">{t("contacts.title")}</h2>
      {list && <p className="mb-3 text-sm text-[var(--fg-secondary)]">{t("contacts.count", { count: list.length })}</p>}
      {list?.length === 0 && <p className="text-[var(--fg-secondary)]">{t("contacts.none")}</p>}
      {!list && unreachable && <p className="text-[var(--fg-secondary)]">{t("contacts.unreachable")}</p>}
      {list && (
        <WindowedList items={shown} keyOf={(person) => person.account_id} estimate={CONTACT_ROW_PX} label={t("contacts.title")}>
          {(person) => (
            <button data-contact={person.account_id} onClick={() => open(person)}
              className="flex w-full items-center gap-3 rounded-lg px-2 py-1.5 text-left hover:bg-[var(--bg-secondary)]">
              <span aria-hidden data-badge
                className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full border bg-[var(--bg-secondary)] text-sm font-semibold">
                {badge(person)}
              </span>
              <span className="min-w-0 flex-1">
                <span className="block truncate">{shownName(person)}</span>
                {person.handle && <span className="block truncate text-xs text-[var(--fg-secondary)]">@{person.handle}</span>}
              </span>
              {person.starred && <span aria-hidden data-starred className="text-[var(--accent)]">★</span>}
            </button>
          )}
        </WindowedList>
      )}
    </div>
  );
}

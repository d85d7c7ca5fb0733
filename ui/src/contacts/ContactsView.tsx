// The person's contacts on Velk: the kept copy at once, then the fresh list;
// choosing one opens the direct chat and hands over to the chats view.
// Every name here comes from outside and is drawn as text only.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";
import { badge, ordered, people, shownName, type Person } from "./rules";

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

  const open = (person: Person) =>
    invoke("velk_chat_open_with", { accountId: person.account_id }).then(() => onChats(), () => {});

  return (
    <div className="mx-auto max-w-xl">
      <h2 className="text-[24px] font-semibold">{t("contacts.title")}</h2>
      {list && <p className="mb-3 text-sm text-[var(--fg-secondary)]">{t("contacts.count", { count: list.length })}</p>}
      {list?.length === 0 && <p className="text-[var(--fg-secondary)]">{t("contacts.none")}</p>}
      {!list && unreachable && <p className="text-[var(--fg-secondary)]">{t("contacts.unreachable")}</p>}
      <ul>
        {list && ordered(list, i18n.language).map((person) => (
          <li key={person.account_id}>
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
          </li>
        ))}
      </ul>
    </div>
  );
}

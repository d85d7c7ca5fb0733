// The Health tab: the audit's header and its sections of reused, weak and old
// passwords, each login a link to its detail.
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ERROR_BOX, messageText } from "./messages";
import { HealthAudit } from "./health";
import { auditHeader, auditSections, type LoginLink } from "./rules";
import type { PasswordsSession } from "./session";
import type { LoginsStore } from "./logins/store";

export function HealthTab({ session, logins }: { session: PasswordsSession; logins: LoginsStore }) {
  const [audit, setAudit] = useState<HealthAudit>();
  const { listLoads } = useSyncExternalStore(logins.watch, logins.snapshot, logins.snapshot);
  useEffect(() => {
    const owned = new HealthAudit(session.client);
    setAudit(owned);
    return () => owned.close();
  }, [session]);
  useEffect(() => {
    void audit?.run();
  }, [audit, listLoads]);
  const open = (id: string) => {
    session.chooseTab("entries");
    void logins.select(id);
  };
  return audit ? <HealthPane audit={audit} logins={logins} open={open} /> : null;
}

// Drawn from the audit and the list alone, so the markup can be checked without a vault.
export function HealthPane({ audit, logins, open }: { audit: HealthAudit; logins: LoginsStore; open: (id: string) => void }) {
  const { t } = useTranslation();
  const { report, error } = useSyncExternalStore(audit.watch, audit.snapshot, audit.snapshot);
  const { logins: list } = useSyncExternalStore(logins.watch, logins.snapshot, logins.snapshot);
  if (error !== null) return <p role="alert" className={ERROR_BOX}>{error}</p>;
  if (!report) return <p><span aria-hidden className="mr-1 inline-block animate-spin">◌</span>{t("common.loading")}</p>;
  const header = auditHeader(report);
  const sections = auditSections(report, list);
  const link = (login: LoginLink) => (
    <button key={login.id} className="text-sky-700 underline" onClick={() => open(login.id)}>{login.name}</button>
  );
  return (
    <section className="flex max-w-2xl flex-col gap-4 text-sm">
      <header className="flex items-center gap-3">
        <span aria-hidden className={`text-2xl ${header.clean ? "text-green-600" : "text-amber-600"}`}>{header.clean ? "🛡✓" : "🛡!"}</span>
        <div>
          <h3 className="text-xl font-semibold">{t("passwords.audit.title")}</h3>
          <p>
            {messageText(t, header.line)}
            {header.unreadable && ` · ${messageText(t, header.unreadable)}`}
          </p>
        </div>
      </header>
      {sections.reused.length > 0 && (
        <Section title={t("passwords.audit.reused")} hint={t("passwords.audit.reusedHint")}>
          {sections.reused.map((group, index) => (
            <li key={index} className="flex flex-wrap gap-2">{group.map(link)}</li>
          ))}
        </Section>
      )}
      {[
        { key: "weak", title: "passwords.audit.weak", rows: sections.weak.map((login) => ({ login, wording: login.score })) },
        { key: "stale", title: "passwords.audit.stale", rows: sections.stale.map((login) => ({ login, wording: login.age })) },
      ].filter((section) => section.rows.length > 0).map((section) => (
        <Section key={section.key} title={t(section.title)}>
          {section.rows.map(({ login, wording }) => (
            <li key={login.id} className="flex gap-2">{link(login)}<span>{messageText(t, wording)}</span></li>
          ))}
        </Section>
      ))}
    </section>
  );
}

function Section({ title, hint, children }: { title: string; hint?: string; children: ReactNode }) {
  return (
    <div>
      <h4 className="font-semibold">{title}</h4>
      {hint && <p className="text-[var(--fg-secondary)]">{hint}</p>}
      <ul>{children}</ul>
    </div>
  );
}

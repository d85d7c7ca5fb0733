// The mail view: the accounts, the add form with the providers' presets, the
// chosen account's kept mail (paged, refreshed every minute), one message
// with its attachments, and the composer for new mail and replies.
import { useEffect, useMemo, useState, useSyncExternalStore, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke, quietly, shell } from "../bridge";
import { openFile } from "../openFile";
import {
  folderBadge, port, readAccounts, recipients, refusalWording, replySubject, replyTo, senderName, sentByYou,
  withAttached, type MailAccount, type Reply,
} from "./rules";
import { MailboxStore, PresetLookup } from "./stores";

export interface MailOpening { address: string; path: string; at: number }

function useWorded() {
  const { t } = useTranslation();
  return (failure: unknown) => {
    const wording = refusalWording(failure);
    return typeof wording === "string" ? wording : `${t(wording.key, wording.values)}${wording.tail ?? ""}`.trim();
  };
}

function AddForm({ onAdded }: { onAdded: () => void }) {
  const { t } = useTranslation();
  const worded = useWorded();
  const [address, setAddress] = useState("");
  const [password, setPassword] = useState("");
  const lookup = useMemo(() => new PresetLookup(invoke), []);
  const { preset } = useSyncExternalStore(lookup.watch, lookup.snapshot, lookup.snapshot);
  const [servers, setServers] = useState({ imapHost: "", imapPort: "993", smtpHost: "", smtpPort: "465" });
  const [signingIn, setSigningIn] = useState(false);
  const [message, setMessage] = useState("");
  useEffect(() => void lookup.typed(address), [lookup, address]);

  const ready = !signingIn && address.includes("@") && password !== "";
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!ready) return;
    setSigningIn(true);
    setMessage("");
    const typed = preset ? null : {
      imap_host: servers.imapHost, imap_port: port(servers.imapPort, 993),
      smtp_host: servers.smtpHost, smtp_port: port(servers.smtpPort, 465),
    };
    try {
      await invoke("mail_add_account", { address, password, name: "", servers: typed });
      setAddress("");
      setPassword("");
      onAdded();
    } catch (failure) {
      setMessage(worded(failure));
    } finally {
      setSigningIn(false);
    }
  };
  const field = "w-full rounded border border-[var(--input-border)] bg-transparent px-2 py-1";
  const server = (key: keyof typeof servers, label: string) => (
    <label className="block text-sm">{t(label)}
      <input className={field} value={servers[key]} onChange={(e) => setServers({ ...servers, [key]: e.target.value })} />
    </label>
  );
  return (
    <form data-mail-add onSubmit={submit} className="mt-4 max-w-md space-y-2">
      <p className="text-sm text-[var(--fg-secondary)]">{t("email.addWhy")}</p>
      <label className="block text-sm">{t("email.address")}
        <input autoFocus className={field} value={address} onChange={(e) => setAddress(e.target.value.trim())} />
      </label>
      <label className="block text-sm">{t(preset?.codeHint ? "email.code" : "email.password")}
        <input type="password" className={field} value={password} onChange={(e) => setPassword(e.target.value)} />
      </label>
      {preset?.codeHint && <p className="text-xs text-[var(--fg-secondary)]">{t(`email.hint.${preset.codeHint}`)}</p>}
      {address.includes("@") && !preset && (
        <div className="grid grid-cols-[1fr_6rem] gap-2">
          {server("imapHost", "email.imapHost")}{server("imapPort", "email.imapPort")}
          {server("smtpHost", "email.smtpHost")}{server("smtpPort", "email.smtpPort")}
        </div>
      )}
      <button type="submit" disabled={!ready} className="rounded bg-[var(--logo-accent)] px-3 py-1 text-white disabled:opacity-50">
        {t(signingIn ? "email.signingIn" : "email.signIn")}
      </button>
      {message && <p role="alert" className="text-sm text-red-600">{message}</p>}
    </form>
  );
}

function Composer({ account, reply, onSent, onCancel }: {
  account: string; reply: Reply | null; onSent: () => void; onCancel: () => void;
}) {
  const { t } = useTranslation();
  const worded = useWorded();
  const [to, setTo] = useState(reply?.to ?? "");
  const [subject, setSubject] = useState(reply ? replySubject(reply.subject) : "");
  const [text, setText] = useState("");
  const [attached, setAttached] = useState<string[]>([]);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");
  const people = recipients(to);

  const attach = async () => {
    const chosen = await shell.open({ multiple: true }).catch(() => null);
    const paths = Array.isArray(chosen) ? chosen.map(String) : typeof chosen === "string" ? [chosen] : [];
    setAttached((now) => withAttached(now, paths));
  };
  const send = async (event: FormEvent) => {
    event.preventDefault();
    if (sending || people.length === 0) return;
    setSending(true);
    setError("");
    try {
      await invoke("mail_send", { address: account, draft: {
        to: people, subject, text, in_reply_to: reply?.messageId ?? null, references: reply?.references ?? [],
        attachments: attached,
      } });
      onSent();
    } catch (failure) {
      setError(worded(failure));
    } finally {
      setSending(false);
    }
  };
  const field = "w-full rounded border border-[var(--input-border)] bg-transparent px-2 py-1";
  return (
    <form data-mail-composer onSubmit={send} className="space-y-2">
      <p className="text-sm">{t("email.from")} {account}</p>
      <label className="block text-sm">{t("email.to")}<input className={field} value={to} onChange={(e) => setTo(e.target.value)} /></label>
      <label className="block text-sm">{t("email.subject")}<input className={field} value={subject} onChange={(e) => setSubject(e.target.value)} /></label>
      <label className="block text-sm">{t("email.text")}<textarea rows={12} className={field} value={text} onChange={(e) => setText(e.target.value)} /></label>
      <div className="flex flex-wrap gap-2">
        {attached.map((path) => {
          const name = path.split("/").pop() ?? path;
          return (
            <span key={path} data-attached={name} className="rounded bg-[var(--hover-bg)] px-2 text-sm">📎 {name}
              <button type="button" aria-label={t("email.unattach", { name })} className="ml-1"
                onClick={() => setAttached((now) => now.filter((p) => p !== path))}>×</button>
            </span>
          );
        })}
      </div>
      {error && <p role="alert" className="text-sm text-red-600">{error}</p>}
      <div className="flex gap-2">
        <button type="submit" disabled={sending || people.length === 0} className="rounded bg-[var(--logo-accent)] px-3 py-1 text-white disabled:opacity-50">
          {t(sending ? "email.sending" : "email.send")}
        </button>
        <button type="button" onClick={attach} className="rounded border px-3 py-1">{t("email.attach")}</button>
        <button type="button" onClick={onCancel} className="rounded border px-3 py-1">{t("email.cancel")}</button>
      </div>
    </form>
  );
}

function Mailbox({ account, opening }: { account: string; opening: MailOpening | null }) {
  const { t, i18n } = useTranslation();
  const store = useMemo(() => new MailboxStore(account, invoke), [account]);
  const { lines, more, openPath, message } = useSyncExternalStore(store.watch, store.snapshot, store.snapshot);
  const [composer, setComposer] = useState<{ reply: Reply | null } | null>(null);

  useEffect(() => store.start(), [store]);
  const open = (path: string) => {
    setComposer(null);
    void store.open(path);
  };
  useEffect(() => {
    if (opening && opening.address.toLowerCase() === account.toLowerCase()) open(opening.path);
  }, [opening]); // eslint-disable-line react-hooks/exhaustive-deps

  const day = (s: number) => new Date(s * 1000).toLocaleDateString(i18n.language, { month: "short", day: "numeric" });

  return (
    <div className="mt-4 grid grid-cols-[20rem_1fr] gap-4">
      <ul data-mail-list className="space-y-1">
        <li><button onClick={() => setComposer({ reply: null })} className="w-full rounded border px-2 py-1 text-left">{t("email.write")}</button></li>
        {lines?.length === 0 && <li className="text-sm text-[var(--fg-secondary)]">{t("email.noMail")}</li>}
        {lines?.map((line) => (
          <li key={line.path}>
            <button data-mail-line={line.path} data-current={line.path === openPath} onClick={() => open(line.path)}
              className="w-full rounded px-2 py-1 text-left hover:bg-[var(--hover-bg)]">
              <div className="flex gap-2 text-sm font-medium">
                <span className="flex-1 truncate">{sentByYou(line, account) ? t("email.sent") : senderName(line.from)}</span>
                {line.attachments > 0 && <span>📎</span>}
                {folderBadge(line.folder) && <span className="rounded bg-[var(--hover-bg)] px-1 text-xs">{line.folder}</span>}
                {line.sentS > 0 && <span className="text-xs">{day(line.sentS)}</span>}
              </div>
              <div className="truncate text-sm">{line.subject || t("email.noSubject")}</div>
              <div className="truncate text-xs text-[var(--fg-secondary)]">{line.preview}</div>
            </button>
          </li>
        ))}
        {more && <li><button onClick={() => void store.older()} className="text-sm hover:underline">{t("email.older")}</button></li>}
      </ul>
      <div>
        {composer ? (
          <Composer account={account} reply={composer.reply} onCancel={() => setComposer(null)}
            onSent={() => { setComposer(null); store.sent(); }} />
        ) : message && (
          <article data-mail-message>
            <div className="flex items-center gap-2">
              <h3 className="flex-1 text-lg font-semibold">{message.subject || t("email.noSubject")}</h3>
              <button onClick={() => setComposer({ reply: replyTo(message) })} className="rounded border px-3 py-1">{t("email.reply")}</button>
            </div>
            <p className="text-sm text-[var(--fg-secondary)]">
              {message.from}{message.to.length > 0 && ` → ${message.to.join(", ")}`}
              {message.sentS > 0 && ` · ${new Date(message.sentS * 1000).toLocaleString(i18n.language)}`}
            </p>
            <div className="my-2 flex flex-wrap gap-2">
              {message.attachments.map((attachment, i) => (
                <button key={`${attachment.name}-${i}`} disabled={!attachment.path} data-attachment={attachment.name}
                  onClick={() => attachment.path && quietly(openFile(attachment.path))}
                  className="rounded border px-2 text-sm disabled:opacity-50">📎 {attachment.name}</button>
              ))}
            </div>
            <p className="whitespace-pre-wrap">{message.text}</p>
          </article>
        )}
      </div>
    </div>
  );
}

export function MailView({ active, opening }: { active: boolean; opening: MailOpening | null }) {
  const { t } = useTranslation();
  const [accounts, setAccounts] = useState<MailAccount[] | null>(null);
  const [picked, setPicked] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [loads, setLoads] = useState(0);

  useEffect(() => {
    if (!active) return;
    invoke("mail_accounts").then((answer) => setAccounts(readAccounts(answer)), () => setAccounts((now) => now ?? []));
  }, [active, loads]);
  useEffect(() => {
    if (!opening) return;
    setPicked(opening.address);
    setAdding(false);
  }, [opening]);

  const chosen = accounts?.find((a) => a.address === picked)?.address ?? accounts?.[0]?.address ?? null;
  const formShown = adding || accounts?.length === 0;
  return (
    <div data-mail-view className="mx-auto max-w-5xl">
      <div className="flex items-center">
        <h2 className="flex-1 text-[24px] font-semibold">{t("email.title")}</h2>
        {!formShown && (accounts?.length ?? 0) > 0 && (
          <button onClick={() => setAdding(true)} className="rounded border px-3 py-1">{t("email.add")}</button>
        )}
      </div>
      <ul className="mt-2 flex flex-wrap gap-3">
        {accounts?.map((account) => (
          <li key={account.address}>
            <button aria-current={account.address === chosen} onClick={() => setPicked(account.address)}
              className={account.address === chosen ? "font-semibold" : ""}>✉ {account.address}</button>
          </li>
        ))}
      </ul>
      {formShown ? <AddForm onAdded={() => { setAdding(false); setLoads((n) => n + 1); }} />
        : chosen && <Mailbox key={chosen} account={chosen} opening={opening} />}
    </div>
  );
}

// Where this computer meets the person's organisation: the work e-mail, the
// places found of the team's and the person's own, the work sign-in, the
// team's people, the overview for an admin (or a first team file to draft),
// and the receipts of what questions sent out. Every refusal is silent but
// the work sign-in's. The view stays mounted while hidden.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, shell } from "../bridge";
import { pageStorage } from "../pageStorage";
import {
  EMAIL_KEY, LINKED_KEY, isSixDigitCode, isWorkEmail, list, mapKey, memberLabel, mirrorDue, placeAction, placeMark,
  publishAt, readEmail, readLinked, readPart, readyOf, receiptParts, sections, store, summary, teamReceiptParts,
  workEmail, workMessageKey,
  type FileState, type Linked, type Member, type MemberMap, type Part, type Place, type Receipt, type TeamReceipt,
} from "./rules";

const BUTTON = "rounded-lg border px-3 py-1 text-sm hover:bg-[var(--bg-secondary)] disabled:opacity-50";
const HEADING = "mt-6 mb-2 text-sm font-semibold text-[var(--fg-secondary)]";

// Lasts for the page's life, not stored: the first showing always asks.
let lastMirrorAsk: number | undefined;

const stamp = (ms: number, locale?: string) =>
  new Date(ms).toLocaleString(locale, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });

function Sentence({ parts }: { parts: Part[] }) {
  const { t } = useTranslation();
  return <>{parts.map((part) => t(part.key, part.values)).join(" · ")}</>;
}

function PlaceRow({ place }: { place: Place }) {
  const { t } = useTranslation();
  const read = readPart(place);
  const choose = () => {
    const action = placeAction(place.at);
    if (!action) return;
    if ("event" in action) window.dispatchEvent(new CustomEvent(action.event, { detail: action.detail }));
    else invoke(action.command, action.args).catch(() => {});
  };
  return (
    <li>
      <button data-place={place.at} title={place.at} onClick={choose}
        className="flex w-full items-center gap-3 rounded-lg px-2 py-1.5 text-left hover:bg-[var(--bg-secondary)]">
        <span aria-hidden>{placeMark(place.kind)}</span>
        <span className="min-w-0 flex-1">
          <span className="block truncate">{place.name}</span>
          <span className="block truncate text-xs text-[var(--fg-secondary)]">
            {read ? `${t(read.key, read.values)} · ` : ""}{place.seen}
          </span>
        </span>
        <span className={`text-xs ${place.how === "ready" ? "text-[var(--accent)]" : "text-[var(--fg-secondary)]"}`}>
          {t(`team.how.${place.how}`, { defaultValue: place.how })}
        </span>
      </button>
    </li>
  );
}

function Overview({ email, firstFile, receipts }: { email: string; firstFile: boolean; receipts: TeamReceipt[] }) {
  const { t } = useTranslation();
  const [state, setState] = useState<FileState | null>();
  const [takenOff, setTakenOff] = useState<string[]>([]);
  const [maps, setMaps] = useState<MemberMap[]>([]);
  const [draft, setDraft] = useState<string>();
  const [copied, setCopied] = useState(false);
  const [open, setOpen] = useState<string>();

  useEffect(() => {
    if (firstFile) setState(null);
    else invoke("team_file_state").then((s) => setState((s as FileState | null) ?? null), () => {});
    if (firstFile) return;
    invoke("team_taken_off").then((l) => setTakenOff(list<string>(l)), () => {});
    invoke("team_maps_all").then((l) => setMaps(list<MemberMap>(l)), () => {});
  }, [firstFile]);

  const makeDraft = () => invoke("team_draft_file", { email }).then((d) => setDraft(String(d)), () => {});
  const copy = async () => {
    if (draft === undefined) return;
    await shell.clipboard()?.writeText(draft).then(() => setCopied(true), () => {});
  };
  const letBack = (who: string) =>
    invoke("team_let_back", { email: who }).then(() => setTakenOff((l) => l.filter((e) => e !== who)), () => {});
  const totals = summary(receipts);

  return (
    <section data-team-overview className="mt-6">
      <h3 className="mb-2 font-semibold">{t("team.overview.title")}</h3>
      {state === null && (
        <div>
          <p>{t("team.overview.noFile")}</p>
          <button className={`${BUTTON} mt-2`} onClick={makeDraft}>{t("team.overview.draft")}</button>
          {draft !== undefined && (
            <>
              <p className="mt-3 text-sm">{t("team.overview.publishAt", { at: publishAt(email) })}</p>
              <pre data-draft className="mt-2 max-h-[16lh] overflow-auto rounded-lg bg-[var(--bg-secondary)] p-3 text-xs">{draft}</pre>
              <button className={`${BUTTON} mt-2`} onClick={() => void copy()}>
                {t(copied ? "team.overview.copied" : "team.overview.copy")}
              </button>
            </>
          )}
        </div>
      )}
      {state && (
        <div className="text-sm">
          <p className="font-medium">{state.name} · {state.domains.join(", ")}</p>
          <p>{t("team.overview.models", { models: state.models_allowed.join(", ") })}</p>
          {state.never_leaves.length > 0 && <p>{t("team.overview.neverLeaves", { kinds: state.never_leaves.join(", ") })}</p>}
          {state.unknown_kinds.length > 0 && (
            <p className="text-[var(--danger)]">{t("team.overview.unknownKinds", { kinds: state.unknown_kinds.join(", ") })}</p>
          )}
          <p>{t("team.overview.counts", { sources: state.sources, neverRead: state.never_read.length })}</p>
        </div>
      )}
      {!firstFile && (
        <p data-summary className="mt-2 text-sm">
          {[t("team.overview.left", { count: totals.asks }), totals.models,
            t("team.overview.heldMasked", { held: totals.held, masked: totals.masked })].filter(Boolean).join(" · ")}
        </p>
      )}
      {!firstFile && takenOff.length > 0 && (
        <>
          <h4 className={HEADING}>{t("team.overview.takenOff")}</h4>
          <ul>
            {takenOff.map((who) => (
              <li key={who} className="flex items-center gap-2 text-sm">
                {who} <button className={BUTTON} onClick={() => void letBack(who)}>{t("team.overview.letBack")}</button>
              </li>
            ))}
          </ul>
        </>
      )}
      {!firstFile && maps.length > 0 && (
        <>
          <h4 className={HEADING}>{t("team.overview.reach")}</h4>
          <ul>
            {maps.map((map) => {
              const key = mapKey(map);
              return (
                <li key={key} className="text-sm">
                  <button className="w-full text-left hover:underline" onClick={() => setOpen(open === key ? undefined : key)}>
                    {map.email}{map.device ? ` · ${map.device}` : ""} — {t("team.overview.reaches", readyOf(map))} · {stamp(map.at_ms)}
                  </button>
                  {open === key && (
                    <ul className="ml-4 text-xs">
                      {map.sources.map((s, i) => (
                        <li key={i}>
                          {s.name} · {t(`team.how.${s.how}`, { defaultValue: s.how })}
                          {s.files >= 0 ? ` · ${t(s.files === 0 ? "team.reading" : "team.read", { count: s.files })}` : ""}
                        </li>
                      ))}
                    </ul>
                  )}
                </li>
              );
            })}
          </ul>
        </>
      )}
    </section>
  );
}

export function TeamView({ active, onChats }: { active: boolean; onChats: () => void }) {
  const { t, i18n } = useTranslation();
  const [email, setEmail] = useState(() => readEmail(pageStorage()));
  const [field, setField] = useState(email);
  const [found, setFound] = useState<Place[]>();
  const [looking, setLooking] = useState(false);
  const [reload, setReload] = useState(0);
  const [receipts, setReceipts] = useState<Receipt[]>([]);
  const [teamReceipts, setTeamReceipts] = useState<TeamReceipt[]>([]);
  const [linked, setLinked] = useState<Linked | undefined>(() => readLinked(pageStorage()));
  const [signingIn, setSigningIn] = useState(false);
  const [message, setMessage] = useState("");
  const [codeStep, setCodeStep] = useState(false);
  const [code, setCode] = useState("");
  const [members, setMembers] = useState<Member[]>([]);
  const [confirming, setConfirming] = useState<string>();
  const [noTeamFile, setNoTeamFile] = useState(false);
  const lookup = useRef(0);

  const me = members.find((m) => m.me);
  const admin = me?.admin === true;

  useEffect(() => {
    if (!active || !email) return;
    const mine = ++lookup.current;
    setLooking(true);
    invoke("team_map", { email })
      .then((answer) => { if (mine === lookup.current) setFound(list<Place>(answer)); },
        () => { if (mine === lookup.current) setFound((shown) => shown ?? []); })
      .finally(() => { if (mine === lookup.current) setLooking(false); });
  }, [active, email, reload]);

  useEffect(() => {
    if (!active || !email || !mirrorDue(lastMirrorAsk, Date.now())) return;
    lastMirrorAsk = Date.now();
    invoke("team_drive_mirror").then(() => setReload((n) => n + 1), () => {});
  }, [active, email]);

  useEffect(() => {
    if (!active) return;
    invoke("team_members").then((l) => setMembers(list<Member>(l)), () => setMembers([]));
  }, [active, linked]);

  useEffect(() => {
    if (!active || !linked) return;
    invoke("team_file_state").then((state) => setNoTeamFile(state === null), () => {});
  }, [active, linked, found]);

  useEffect(() => {
    if (!active) return;
    invoke("team_receipts").then((l) => setReceipts(list<Receipt>(l)), () => {});
  }, [active]);

  useEffect(() => {
    if (!active || !admin) return;
    invoke("team_receipts_all").then((l) => setTeamReceipts(list<TeamReceipt>(l)), () => {});
  }, [active, admin]);

  const submit = () => {
    if (!isWorkEmail(field)) return;
    const address = workEmail(field);
    store(pageStorage(), EMAIL_KEY, address);
    setFound(undefined);
    setField(address);
    setEmail(address);
  };

  const signIn = useCallback(async () => {
    setSigningIn(true);
    setMessage("");
    try {
      const answer = codeStep
        ? await invoke("team_work_sign_in_code", { email, code })
        : await invoke("team_work_sign_in", { email });
      setCodeStep(false);
      const record = answer as Linked;
      setLinked(record);
      store(pageStorage(), LINKED_KEY, JSON.stringify(record));
    } catch (failure) {
      const key = workMessageKey(String(failure));
      setMessage(t(key));
      if (key === "team.work.code-sent") {
        setCodeStep(true);
        setCode("");
      }
    } finally {
      setSigningIn(false);
    }
  }, [codeStep, email, code, t]);

  const openChat = (member: Member) =>
    invoke("velk_chat_open_with", { accountId: member.account_id }).then(onChats, () => {});
  const takeOff = (member: Member) =>
    invoke("team_remove", { accountId: member.account_id })
      .then(() => setMembers((l) => l.filter((m) => m.account_id !== member.account_id)), () => {})
      .finally(() => setConfirming(undefined));

  const { ours, yours } = sections(found ?? []);
  const firstFile = !admin && linked !== undefined && noTeamFile;

  return (
    <div className="mx-auto max-w-2xl">
      <h2 className="text-[24px] font-semibold">{t("team.title")}</h2>
      <form className="mt-4 flex items-end gap-2" onSubmit={(e) => { e.preventDefault(); submit(); }}>
        <label className="flex-1 text-sm">
          {t("team.email")}
          <input type="email" className="mt-1 block w-full rounded-lg border px-3 py-1.5" value={field}
            onChange={(e) => setField(e.target.value)} autoComplete="email" />
        </label>
        <button type="submit" className={BUTTON} disabled={!isWorkEmail(field)}>{t("team.find")}</button>
      </form>
      {looking && <p className="mt-2 text-sm text-[var(--fg-secondary)]">{t("team.looking")}</p>}

      {email && (linked?.email === email ? (
        <p data-linked className="mt-3 text-sm">{t(linked.switched ? "team.work.switched" : "team.work.linked", { email })}</p>
      ) : (
        <div data-work-sign-in className="mt-3 flex flex-wrap items-center gap-2">
          {codeStep && (
            <label className="text-sm">
              {t("signin.code")}
              <input className="ml-2 w-28 rounded-lg border px-2 py-1" inputMode="numeric" autoComplete="one-time-code"
                value={code} onChange={(e) => setCode(e.target.value)} />
            </label>
          )}
          <button className={BUTTON} disabled={signingIn || (codeStep && !isSixDigitCode(code))} onClick={() => void signIn()}>
            {t(signingIn ? "team.work.waiting" : "team.work.continue")}
          </button>
          {message && <p data-work-message className="w-full text-sm text-[var(--fg-secondary)]">{message}</p>}
        </div>
      ))}

      {members.length > 0 && (
        <>
          <h3 className={HEADING}>{t("team.people")}</h3>
          <ul>
            {members.map((member) => (
              <li key={member.account_id} className="flex items-center gap-2">
                <button className="flex-1 text-left" onClick={() => { if (!member.me) void openChat(member); }}>
                  <span className="block">
                    {memberLabel(member)}{member.me ? ` · ${t("team.you")}` : ""}{member.admin ? ` · ${t("team.admin")}` : ""}
                  </span>
                  {member.name && <span className="block text-xs text-[var(--fg-secondary)]">{member.email}</span>}
                </button>
                {admin && !member.me && (
                  <button className={BUTTON}
                    onClick={() => (confirming === member.account_id ? void takeOff(member) : setConfirming(member.account_id))}>
                    {t(confirming === member.account_id ? "team.takeOffSure" : "team.takeOff")}
                  </button>
                )}
              </li>
            ))}
          </ul>
        </>
      )}

      {found !== undefined && found.length === 0 && !looking ? (
        <p className="mt-6 text-[var(--fg-secondary)]">{t("team.none")}</p>
      ) : (
        <>
          {ours.length > 0 && (
            <section data-places="team">
              <h3 className={HEADING}>{t("team.ours")}</h3>
              <ul>{ours.map((p) => <PlaceRow key={`${p.kind}:${p.at}`} place={p} />)}</ul>
            </section>
          )}
          {yours.length > 0 && (
            <section data-places="own">
              <h3 className={HEADING}>{t("team.yours")}</h3>
              <ul>{yours.map((p) => <PlaceRow key={`${p.kind}:${p.at}`} place={p} />)}</ul>
            </section>
          )}
        </>
      )}

      {(admin || firstFile) && <Overview email={email} firstFile={firstFile} receipts={teamReceipts} />}

      {admin && teamReceipts.length > 0 && (
        <section data-team-receipts>
          <h3 className={HEADING}>{t("team.teamReceipts")}</h3>
          <ul className="text-sm">
            {teamReceipts.map((r, i) => (
              <li key={i} className="mb-2">
                <Sentence parts={teamReceiptParts(r)} />
                <span className="block text-xs text-[var(--fg-secondary)]">{r.email} · {stamp(r.at_ms, i18n.language)}</span>
              </li>
            ))}
          </ul>
        </section>
      )}

      {receipts.length > 0 && (
        <section data-receipts>
          <h3 className={HEADING}>{t("team.receipt.title")}</h3>
          <ul className="text-sm">
            {receipts.map((r, i) => (
              <li key={i} className="mb-2">
                <Sentence parts={receiptParts(r)} />
                <span className="block text-xs text-[var(--fg-secondary)]">{stamp(r.at_ms, i18n.language)} · {r.question}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

import { beforeAll, describe, expect, it } from "vitest";
import { i18next, initTexts } from "../../src/i18n";
import {
  isSixDigitCode, isWorkEmail, mirrorDue, placeAction, publishAt, readEmail, readLinked, readPart, readyOf,
  receiptParts, sections, store, summary, teamReceiptParts, workEmail, workMessageKey,
  type Part, type Place, type Receipt, type TeamReceipt,
} from "../../src/team/rules";

beforeAll(() => initTexts("en"));

const said = (parts: Part[], language = "en") =>
  parts.map((part) => i18next.getFixedT(language)(part.key, part.values)).join(" · ");

const place = (extra: Partial<Place>): Place => ({ kind: "share", name: "n", at: "/x", how: "ready", team: false, seen: "seen", ...extra });

describe("the work e-mail form", () => {
  it.each([
    ["ann@acme.com", true],
    ["  Ann.Lee@Acme.COM  ", true],
    ["ann@acme", false],
    ["ann@.com", false],
    ["ann lee@acme.com", false],
    ["ann@ac me.com", false],
    ["@acme.com", false],
    ["ann@@acme.com", false],
  ])("%j is accepted: %s", (typed, ok) => expect(isWorkEmail(typed)).toBe(ok));

  it("stores the address trimmed and lower-cased", () => {
    expect(workEmail("  Ann.Lee@ACME.com ")).toBe("ann.lee@acme.com");
  });

  it("reads unavailable storage as unset and ignores a failed write", () => {
    const broken = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("full"); } };
    expect(readEmail(broken)).toBe("");
    expect(readLinked(broken)).toBeUndefined();
    expect(() => store(broken, "k", "v")).not.toThrow();
    expect(readLinked({ getItem: () => "not json" })).toBeUndefined();
    expect(readLinked({ getItem: () => '{"email":"a@b.c","domain":"b.c","switched":true}' }))
      .toEqual({ email: "a@b.c", domain: "b.c", switched: true });
  });
});

describe("the work sign-in", () => {
  it.each([
    ["123456", true],
    ["12 34 56", true],
    ["12345", false],
    ["1234567", false],
    ["ab12cd34ef56", true],
  ])("code %j enables the button: %s", (code, ok) => expect(isSixDigitCode(code)).toBe(ok));

  it.each([
    ["work:code-sent", "We mailed a code to your work email. Type it here."],
    ["work:not-offered", "Signing in with this work account isn't in this version of Velk yet."],
    ["Error: work:taken-off (admin)", "Your company's admin took this work account off the team. Ask them if this is a mistake."],
    ["work:mirroring", "Your work account couldn't be used. Try again."],
    ["command team_work_sign_in is not available in this build yet", "Your work account couldn't be used. Try again."],
  ])("%j is worded %j", (failure, text) => expect(i18next.t(workMessageKey(failure))).toBe(text));
});

describe("drive mirroring", () => {
  it("asks the first time, then once in 15 minutes", () => {
    expect(mirrorDue(undefined, 5)).toBe(true);
    expect(mirrorDue(1000, 1000 + 899_999)).toBe(false);
    expect(mirrorDue(1000, 1000 + 900_000)).toBe(true);
  });
});

describe("places", () => {
  it.each([
    ["/home/ann/Drive", { command: "show_in_finder", args: { path: "/home/ann/Drive" } }],
    ["smb://files.acme.test/Team", { command: "connect_share", args: { address: "smb://files.acme.test/Team" } }],
    ["cifs://nas/x", { command: "connect_share", args: { address: "cifs://nas/x" } }],
    ["https://wiki.acme.test", { event: "velk-open-page", detail: { url: "https://wiki.acme.test" } }],
    ["http://wiki.acme.test", undefined],
    ["ssh://build.acme.test", undefined],
    ["office.acme.test", undefined],
  ])("choosing %j", (at, action) => expect(placeAction(at)).toEqual(action));

  it("splits the team's from the person's own in the order received", () => {
    const found = [place({ name: "a", team: true }), place({ name: "b" }), place({ name: "c", team: true })];
    const { ours, yours } = sections(found);
    expect(ours.map((p) => p.name)).toEqual(["a", "c"]);
    expect(yours.map((p) => p.name)).toEqual(["b"]);
  });

  it("counts only a counted place that is ready", () => {
    expect(readPart(place({ files: 3 }))).toEqual({ key: "team.read", values: { count: 3 } });
    expect(said([readPart(place({ files: 1 }))!])).toBe("Read 1 file");
    expect(said([readPart(place({ files: 0 }))!])).toBe("Reading");
    expect(readPart(place({ files: 3, how: "needs_sign_in" }))).toBeUndefined();
    expect(readPart(place({ files: null }))).toBeUndefined();
  });
});

describe("receipt sentences", () => {
  const receipt = (extra: Partial<Receipt>): Receipt => ({ at_ms: 1, question: "q", model: "gpt", left: true, lines: [], ...extra });

  it.each<[string, Partial<Receipt>, string]>([
    ["went with masks and two held, one without why",
      { lines: [{ verdict: "sent" }, { verdict: "masked" }, { verdict: "held", why: { kind: "payslip" } }, { verdict: "held" }] },
      "2 facts went to gpt · 1 masked · a payslip stayed · one holding a password or key stayed"],
    ["local, one fact, a never-read hold",
      { left: false, model: "velk", lines: [{ verdict: "sent" }, { verdict: "held", why: "never_read" }] },
      "Nothing left this computer: velk read 1 fact here · one from a place the team never reads stayed"],
    ["a secret", { lines: [{ verdict: "held", why: "secret" }] }, "0 facts went to gpt · one holding a password or key stayed"],
  ])("%s", (_, extra, text) => expect(said(receiptParts(receipt(extra)))).toBe(text));

  it("words a team receipt from its counts", () => {
    const told: TeamReceipt = { email: "a@b.c", at_ms: 1, model: "gpt", left: true, went: 3, masked: 1, held_kinds: ["contract"], held_secrets: 2 };
    expect(said(teamReceiptParts(told))).toBe(
      "3 facts went to gpt · 1 masked · a contract stayed · one holding a password or key stayed · one holding a password or key stayed");
    expect(said(teamReceiptParts({ ...told, masked: 0, held_kinds: [], held_secrets: 0 }), "zh")).toBe("3 条资料发给了 gpt");
  });
});

describe("the overview", () => {
  it("sums the team receipts: asks that left, models by count, held and masked", () => {
    const r = (model: string, left: boolean, extra: Partial<TeamReceipt> = {}): TeamReceipt =>
      ({ email: "a@b.c", at_ms: 1, model, left, went: 1, masked: 0, held_kinds: [], held_secrets: 0, ...extra });
    expect(summary([
      r("claude", true, { masked: 2 }), r("gpt", true, { held_kinds: ["payslip", "id_card"] }), r("gpt", true),
      r("velk", false, { held_secrets: 1 }),
    ])).toEqual({ asks: 3, models: "gpt 2, claude 1", held: 3, masked: 2 });
    expect(summary([])).toEqual({ asks: 0, models: "", held: 0, masked: 0 });
    expect(i18next.t("team.overview.left", { count: 1 })).toBe("1 ask sent facts out in 30 days");
  });

  it("names where to publish the draft", () => {
    expect(publishAt("ann@acme.com")).toBe("https://acme.com/.well-known/velk-team.json");
    expect(publishAt("")).toBe("https://<domain>/.well-known/velk-team.json");
  });

  it("counts what a member's computer reaches", () => {
    expect(readyOf({ email: "a", device: "", at_ms: 1, sources: [
      { kind: "share", name: "T", how: "ready", files: 1 }, { kind: "wiki", name: "W", how: "needs_sign_in", files: -1 }] }))
      .toEqual({ ready: 1, all: 2 });
  });
});

import { describe, expect, it } from "vitest";
import {
  PAGE, folderBadge, mergeNewest, moreAvailable, port, readLines, readMessage, recipients, refusalWording,
  replySubject, replyTo, senderName, sentByYou, withAttached, type Line,
} from "../../src/email/rules";

const line = (path: string, extra: Partial<Line> = {}): Line =>
  ({ path, from: "", subject: "", folder: "INBOX", sentS: 0, preview: "", attachments: 0, ...extra });

describe("mail rows", () => {
  it.each([
    ["\"Ann Smith\" <ann@example.org>", "Ann Smith"],
    ["Ann Smith <ann@example.org>", "Ann Smith"],
    ["ann@example.org", "ann@example.org"],
    ["<ann@example.org>", "<ann@example.org>"],
    ["  \"Bob\"  ", "Bob"],
  ])("names the sender of %s as %s", (from, name) => expect(senderName(from)).toBe(name));

  it.each([
    [{ folder: "Sent", from: "ann@example.org" }, true],
    [{ folder: "INBOX", from: "Alice <ALICE@Example.TEST>" }, true],
    [{ folder: "INBOX", from: " alice@example.test " }, true],
    [{ folder: "INBOX", from: "Ann <ann@example.org>" }, false],
    [{ folder: "Work", from: "alice@example.test.evil" }, false],
  ])("%o sent by you: %s", (row, mine) => expect(sentByYou(row, "alice@example.test")).toBe(mine));

  it("badges folders other than the inbox and Sent", () => {
    expect([folderBadge("INBOX"), folderBadge("Sent"), folderBadge("Work")]).toEqual([null, null, "Work"]);
  });
});

describe("replying and writing", () => {
  it.each([
    ["RE : lunch", "RE : lunch"],
    ["  re: lunch", "  re: lunch"],
    ["回复：午饭", "回复：午饭"],
    ["答复: 午饭", "答复: 午饭"],
    ["Reply needed", "Re: Reply needed"],
    ["Fwd: lunch", "Re: Fwd: lunch"],
    ["", "Re: "],
  ])("answers %j as %j", (subject, answered) => expect(replySubject(subject)).toBe(answered));

  it.each([
    ["a@x；b@y, ,", ["a@x", "b@y"]],
    ["a@x，b@y;c@z", ["a@x", "b@y", "c@z"]],
    [" ; , ", []],
    ["Ann <a@x>", ["Ann <a@x>"]],
  ])("splits %j into recipients", (typed, list) => expect(recipients(typed)).toEqual(list));

  it("replies to Reply-To when there is one, else the sender", () => {
    const message = readMessage({ subject: "s", from: "Ann <a@x>", to: [], sent_s: 1, text: "", attachments: [],
      message_id: "m1@x", reply_to: null, references: ["m0@x"] })!;
    expect(replyTo(message)).toEqual({ to: "Ann <a@x>", subject: "s", messageId: "m1@x", references: ["m0@x"] });
    expect(replyTo({ ...message, replyTo: "list@x" }).to).toBe("list@x");
  });

  it("attaches each path once, in the order added", () => {
    expect(withAttached(["/a", "/b"], ["/b", "/c", "/a"])).toEqual(["/a", "/b", "/c"]);
  });

  it.each([
    ["993", 993, 993], ["", 993, 993], ["imap", 993, 993], ["0", 465, 465], ["2525", 465, 2525], ["70000", 465, 465],
    [" 587 ", 465, 587], ["1.5", 465, 465],
  ])("reads port %j (default %d) as %d", (typed, fallback, read) => expect(port(typed, fallback)).toBe(read));
});

describe("refusal wording", () => {
  it.each([
    [{ kind: "unreachable", text: "x" }, { key: "email.unreachable" }],
    [{ kind: "servers", text: "" }, { key: "email.needServers" }],
    [{ kind: "nobody", text: "" }, { key: "email.nobody" }],
    [{ kind: "too_large", text: "" }, { key: "email.tooLarge" }],
    [{ kind: "file", text: "/home/a/report.pdf" }, { key: "email.notAFile", tail: " report.pdf" }],
    [{ kind: "address", text: "bob at x" }, { key: "email.badAddress", tail: " bob at x" }],
    [{ kind: "rejected", text: "550 no" }, { key: "email.rejected", tail: " (550 no)" }],
    [{ kind: "rejected", text: "" }, { key: "email.rejected", tail: "" }],
    [{ kind: "refused", text: "535 bad" }, { key: "email.refused", tail: " (535 bad)" }],
  ])("words %o", (failure, wording) => {
    expect(refusalWording(JSON.stringify(failure))).toEqual(wording);
  });
  it("shows other kinds' texts and plain failures as they are", () => {
    expect(refusalWording(JSON.stringify({ kind: "other", text: "no such account" }))).toBe("no such account");
    expect(refusalWording("the database is locked")).toBe("the database is locked");
    expect(refusalWording(new Error(JSON.stringify({ kind: "nobody", text: "" })))).toEqual({ key: "email.nobody" });
    expect(refusalWording(new Error("no such account"))).toBe("no such account");
  });
});

describe("paging", () => {
  it("keeps older pages when the newest page comes again", () => {
    const shown = [line("/c"), line("/b"), line("/a")];
    expect(mergeNewest(shown, [line("/d"), line("/c", { subject: "new" })]).map((l) => [l.path, l.subject]))
      .toEqual([["/d", ""], ["/c", "new"], ["/b", ""], ["/a", ""]]);
  });
  it("offers older mail only after a full page", () => {
    expect(moreAvailable(Array.from({ length: PAGE }, (_, i) => line(`/${i}`)))).toBe(true);
    expect(moreAvailable([line("/a")])).toBe(false);
  });
  it("reads lines leniently and drops ones without a path", () => {
    expect(readLines([{ path: "/a", sent_s: "x", attachments: 2 }, { subject: "no path" }, 3]))
      .toEqual([line("/a", { attachments: 2, folder: "" })]);
  });
});

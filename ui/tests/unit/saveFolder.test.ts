import { describe, expect, it } from "vitest";
import { NO_DOWNLOADS_FOLDER, savedSomewhere } from "../../src/saveFolder";

// A save the core answers from a list, recording the folder of each call.
function scripted(answers: Array<{ ok: string } | { err: string }>) {
  const folders: Array<string | undefined> = [];
  const save = async (folder?: string) => {
    folders.push(folder);
    const answer = answers.shift();
    if (!answer) throw new Error("called once too often");
    if ("err" in answer) throw answer.err;
    return answer.ok;
  };
  return { save, folders };
}

describe("saving where no Downloads folder is known", () => {
  it.each([
    ["a known folder: saved, nothing asked", [{ ok: "/home/a/Downloads/a.pdf" }], "/home/b", [undefined], 0, "/home/a/Downloads/a.pdf"],
    ["no folder, one picked: saved there", [{ err: NO_DOWNLOADS_FOLDER }, { ok: "/srv/in/a.pdf" }], "/srv/in", [undefined, "/srv/in"], 1, "/srv/in/a.pdf"],
    ["no folder, one picked as a list", [{ err: NO_DOWNLOADS_FOLDER }, { ok: "/srv/in/a.pdf" }], ["/srv/in"], [undefined, "/srv/in"], 1, "/srv/in/a.pdf"],
    ["no folder, none picked: nothing saved", [{ err: NO_DOWNLOADS_FOLDER }], null, [undefined], 1, null],
    ["no folder, the prompt left empty", [{ err: NO_DOWNLOADS_FOLDER }], "", [undefined], 1, null],
  ])("%s", async (_, answers, picked, folders, asked, result) => {
    const core = scripted(answers);
    let picks = 0;
    const saved = await savedSomewhere(core.save, async () => {
      picks += 1;
      return picked;
    });
    expect([saved, core.folders, picks]).toEqual([result, folders, asked]);
  });

  it.each([
    ["another refusal is the answer, and nothing is asked", [{ err: "disk full" }], "disk full", [undefined]],
    ["the picked folder's own refusal is the answer", [{ err: NO_DOWNLOADS_FOLDER }, { err: "/srv/in is not a folder." }], "/srv/in is not a folder.", [undefined, "/srv/in"]],
  ])("%s", async (_, answers, failure, folders) => {
    const core = scripted(answers);
    let picks = 0;
    await expect(savedSomewhere(core.save, async () => (++picks, "/srv/in"))).rejects.toBe(failure);
    expect([core.folders, picks]).toEqual([folders, folders.length - 1]);
  });
});

// Saving a received file or the account copy where the core knows no
// Downloads folder: the core's refusal says so, and the page asks for a
// folder (the served page's own prompt, the desktop's dialog) and saves
// there instead.
import { shell } from "./bridge";
import { failureText } from "./wording";

// The core's sentence when it knows no Downloads folder.
export const NO_DOWNLOADS_FOLDER = "This computer has no Downloads folder.";

export type PickFolder = () => Promise<unknown>;

export const pickFolder: PickFolder = () => shell.open({ directory: true, multiple: false });

function isNoDownloadsFolder(failure: unknown): boolean {
  // Compared as the page words both, so a translated sentence still matches.
  return failureText(failure) === failureText(NO_DOWNLOADS_FOLDER);
}

// `save` without a folder; when the core knows none, `save` again into the
// folder the person picks. Null when they picked none; every other failure
// as it came.
export async function savedSomewhere<T>(save: (folder?: string) => Promise<T>, pick: PickFolder = pickFolder): Promise<T | null> {
  try {
    return await save();
  } catch (failure) {
    if (!isNoDownloadsFolder(failure)) throw failure;
  }
  const picked = await pick();
  const folder = Array.isArray(picked) ? picked[0] : picked;
  if (typeof folder !== "string" || folder === "") return null;
  return save(folder);
}

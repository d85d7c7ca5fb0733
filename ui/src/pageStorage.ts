// The page's local storage, when the browser lets the page have it: private
// windows and locked-down profiles refuse it, and the views then keep nothing.
export function pageStorage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

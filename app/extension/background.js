// Velk's extension, background side: the only script that talks to
// velk-drusk-host. Pages ask through their content script, so the address a
// login is matched and filled for is the one the browser reports for the
// asking page (sender.url), never one a page or the popup claims.

const HOST = "io.quillmarsh.velk.terminal.drusk_host";
// A sign-in seen on a page, kept in memory only, offered for saving on the
// next page the tab shows on the same site.
const SAVE_OFFER_MS = 2 * 60 * 1000;

let lastId = 0;
const signIns = new Map(); // tab id -> { origin, url, username, password, at }

// One request to the host; a host that cannot be started answers like an
// application that cannot be reached (status 0) with the browser's words.
async function ask(op, members = {}) {
  try {
    return await chrome.runtime.sendNativeMessage(HOST, { id: ++lastId, op, ...members });
  } catch (failure) {
    return { ok: false, status: 0, error: String(failure?.message ?? failure) };
  }
}

function originOf(url) {
  try {
    return new URL(url).origin;
  } catch {
    return null;
  }
}

// Only the top frame of a tab, and only our own content script, may ask.
function pageOf(sender) {
  if (sender.id !== chrome.runtime.id || !sender.tab || sender.frameId !== 0 || !sender.url) return null;
  return { tab: sender.tab.id, url: sender.url };
}

function takeOffer(page) {
  const held = signIns.get(page.tab);
  if (!held) return null;
  if (Date.now() - held.at > SAVE_OFFER_MS || held.origin !== originOf(page.url)) {
    signIns.delete(page.tab);
    return null;
  }
  return held;
}

const fromPages = {
  match: (page) => ask("match", { url: page.url }),
  // "url" always goes with "fill": the application hands a password over only
  // for a login that fits that page.
  fill: (page, message) => ask("fill", { entry: message.entry, url: page.url }),
  "signed-in": (page, message) => {
    signIns.set(page.tab, {
      origin: originOf(page.url), url: page.url, username: message.username, password: message.password, at: Date.now(),
    });
    return Promise.resolve({ ok: true });
  },
  // Offered once: the next page of the same site, not every page after it.
  offer: (page) => {
    const held = takeOffer(page);
    if (!held || held.offered) return Promise.resolve(null);
    held.offered = true;
    return Promise.resolve({ username: held.username });
  },
  save: async (page) => {
    const held = takeOffer(page);
    if (!held) return { ok: false, status: 0, error: "Nothing to save any more." };
    signIns.delete(page.tab);
    return ask("save", { url: held.url, username: held.username, password: held.password });
  },
  "no-save": (page) => {
    signIns.delete(page.tab);
    return Promise.resolve({ ok: true });
  },
};

chrome.tabs.onRemoved.addListener((tab) => signIns.delete(tab));

chrome.runtime.onMessage.addListener((message, sender, reply) => {
  // The popup's own pages ask how the host is; pages never ask that.
  if (message?.type === "ping" && sender.id === chrome.runtime.id && sender.url?.startsWith(chrome.runtime.getURL(""))) {
    ask("ping").then(reply);
    return true;
  }
  const page = pageOf(sender);
  const answer = page && Object.hasOwn(fromPages, message?.type) ? fromPages[message.type] : null;
  if (!answer) return false;
  answer(page, message).then(reply);
  return true;
});

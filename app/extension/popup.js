// Velk's popup: how the host is, the logins that fit the tab's page, and
// filling the one chosen. Every text from the host or the vault is put in as
// text, never as markup. Opened as a page of its own, "?tab=<id>" names the
// tab it serves; as the toolbar popup it serves the window's active tab.

const statusLine = document.getElementById("status");
const list = document.getElementById("logins");
const message = document.getElementById("message");

// What the person is told for an answer that is not a success.
function failureText(answer) {
  if (!answer) return "Velk's extension could not reach this page.";
  if (answer.status === 423) return "The vault is locked. Unlock it in Velk Terminal, then try again.";
  if (answer.status === 428) return "Confirm it is you in Velk Terminal, then try again.";
  // Status 0: the host's own words (Velk Terminal not running, say).
  if (answer.status === 0) return answer.error || "Velk Terminal could not be reached.";
  return answer.error || `Velk answered ${answer.status}.`;
}

function say(text) {
  message.textContent = text;
}

async function servedTab() {
  const named = Number(new URLSearchParams(location.search).get("tab"));
  if (Number.isInteger(named) && named > 0) return named;
  const [active] = await chrome.tabs.query({ active: true, currentWindow: true });
  return active?.id;
}

async function toPage(tab, request) {
  try {
    return await chrome.tabs.sendMessage(tab, request, { frameId: 0 });
  } catch {
    return null; // no content script there: not an https or local page
  }
}

function showLogins(tab, logins) {
  list.replaceChildren();
  for (const login of logins) {
    const button = document.createElement("button");
    const name = document.createElement("span");
    name.className = "name";
    name.textContent = login.name;
    const username = document.createElement("span");
    username.className = "username";
    username.textContent = login.username;
    button.append(name, username);
    button.setAttribute("aria-label", `Fill ${login.username || login.name}`);
    button.addEventListener("click", async () => {
      say("");
      const answer = await toPage(tab, { type: "fill", entry: login.id });
      say(answer?.ok ? "Filled." : failureText(answer));
    });
    const item = document.createElement("li");
    item.append(button);
    list.append(item);
  }
}

async function start() {
  const ping = await chrome.runtime.sendMessage({ type: "ping" });
  statusLine.textContent = ping?.ok
    ? `Connected to Velk's helper ${ping.body?.host ?? ""}`.trim()
    : failureText(ping);
  if (!ping?.ok) return;
  const tab = await servedTab();
  const page = tab === undefined ? null : await toPage(tab, { type: "matches" });
  if (!page) return say("Velk fills logins only on secure (https) pages and on this computer's own pages.");
  if (page.forms === 0) return say("No sign-in form on this page.");
  if (!page.answer?.ok) return say(failureText(page.answer));
  const logins = Array.isArray(page.answer.body) ? page.answer.body : [];
  if (logins.length === 0) return say("No login in your vault fits this page.");
  showLogins(tab, logins);
}

start();

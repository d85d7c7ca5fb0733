// What the interface's paint benchmarks share: the built bundle served on
// loopback, a page of it over the browser tests' scripted core, and medians.
import { existsSync, readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { installMockBridge } from "../ui/tests/mock_bridge.mjs";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

// The bundle in `distDir` on 127.0.0.1; its origin and the server to close.
export async function serveBundle(distDir) {
  const root = path.resolve(distDir);
  const server = http.createServer((request, response) => {
    const wanted = path.join(root, path.normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)));
    const file = wanted.startsWith(root) && existsSync(wanted) && !wanted.endsWith("/") ? wanted : path.join(root, "index.html");
    response.setHeader("Content-Type", TYPES[path.extname(file)] ?? "application/octet-stream");
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, server };
}

// A page of a fresh context on `origin`, its core answering from `table`, the chats entry shown.
export async function scriptedPage(browser, origin, table) {
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript(installMockBridge, {
    velk_chat_account: { ok: { account_id: "u1", display_name: "Ann", signed_in: true } },
    web_tabs: { ok: { tabs: [], active: null } },
    velk_chat_language: { ok: null },
    update_menu: { ok: null },
    ...table,
  });
  await page.goto(`${origin}/`);
  await page.locator("[data-entry=chats]").waitFor();
  return { context, page };
}

export const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

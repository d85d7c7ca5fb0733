// What the team view's browser tests share inside their private network
// (private_network.mjs): dnsmasq as the name server, the work domain at
// 127.0.0.1 where an HTTPS server of the test's own authority (bound over the
// machine's trusted roots, in the mount namespace only) publishes the team
// file; a folder catalogued; a question asked through the box.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import path from "node:path";
import { until } from "./served_terminal.mjs";

// The domain's name server and team file; `mx` names its mail exchanger, none
// for a domain whose addresses are proved by mailed codes. Answers the paths
// asked of the HTTPS server and its close.
export async function teamDomain(work, children, { domain, mx, teamFile }) {
  const run = (program, argv) => {
    const done = spawnSync(program, argv, { cwd: work });
    assert.equal(done.status, 0, `${program} ${argv.join(" ")}: ${done.stderr}`);
  };
  run("/usr/bin/openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
    "-subj", "/CN=Velk team test root", "-days", "2"]);
  run("/usr/bin/openssl", ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "domain.key", "-out", "domain.csr",
    "-subj", `/CN=${domain}`]);
  writeFileSync(path.join(work, "san.ext"), `subjectAltName=DNS:${domain}\n`);
  run("/usr/bin/openssl", ["x509", "-req", "-in", "domain.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "domain.pem", "-days", "2", "-extfile", "san.ext"]);

  const top = domain.split(".").at(-1);
  writeFileSync(path.join(work, "dnsmasq.conf"),
    `no-resolv\nno-hosts\nport=53\nlisten-address=127.0.0.1\nbind-interfaces\nuser=root\nlocal=/${top}/\n` +
    (mx ? `mx-host=${domain},${mx},10\n` : "") + `address=/${domain}/127.0.0.1\n`);
  children.push(spawn("/usr/sbin/dnsmasq", ["--no-daemon", `--conf-file=${path.join(work, "dnsmasq.conf")}`], { stdio: "ignore" }));
  writeFileSync(path.join(work, "resolv.conf"), "nameserver 127.0.0.1\n");
  for (const [file, over] of [["resolv.conf", "/etc/resolv.conf"], ["ca.pem", "/etc/ssl/certs/ca-certificates.crt"]]) {
    const bound = spawnSync("/usr/bin/mount", ["--bind", path.join(work, file), over]);
    assert.equal(bound.status, 0, `mount --bind ${file}: ${bound.stderr}`);
  }

  const published = [];
  const https = createServer({ key: readFileSync(path.join(work, "domain.key")), cert: readFileSync(path.join(work, "domain.pem")) },
    (request, response) => {
      published.push(request.url);
      if (request.url !== "/.well-known/velk-team.json") return response.writeHead(404).end();
      response.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(teamFile));
    });
  await new Promise((resolve) => https.listen(443, "127.0.0.1", resolve));
  return { published, close: () => https.close() };
}

// Waits until the engine of the instance on `home` has catalogued `count` files under `folder`.
export async function catalogued(home, folder, count) {
  const db = path.join(home, "share/Velk/korvex.db");
  const read = () => {
    const counted = spawnSync("/usr/bin/sqlite3", ["-readonly", db, `SELECT COUNT(*) FROM files WHERE path LIKE '${folder}/%'`]);
    return counted.status === 0 ? Number(String(counted.stdout).trim()) : 0;
  };
  await until(async () => read(), (n) => n === count, `the ${count} files under ${folder} are catalogued`);
}

// Asks about `words` through the box once it finds `fileName`, and waits for the answer's facts.
export async function askAbout(page, words, fileName) {
  await page.keyboard.press("Control+K");
  const box = page.getByRole("dialog", { name: "Ask, search, keep a thought, or go anywhere" });
  await box.waitFor();
  let found = false;
  for (let tries = 0; tries < 30 && !found; tries++) {
    await box.getByRole("textbox").fill(tries % 2 ? `${words} ` : words);
    found = await box.getByRole("option").filter({ hasText: fileName }).first()
      .waitFor({ timeout: 3000 }).then(() => true, () => false);
  }
  assert.ok(found, "the box finds the document");
  await box.getByRole("option").filter({ hasText: `Ask about “${words}”` }).click();
  const question = page.locator("[data-question]:not([hidden])");
  await question.locator("[data-footer]").getByText(/^The model was given only (?:this fact|these \d+ facts)/).waitFor({ timeout: 60000 });
}

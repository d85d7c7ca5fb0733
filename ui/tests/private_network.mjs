// Browser tests that need a network of their own (mDNS, a name server, port
// 443) run again inside private network, mount and pid namespaces set up by
// testing/scripts/private_mdns.sh; inside, VELK_PRIVATE_NETWORK is set and the
// test goes on. Exits 77 (skipped) where such namespaces are refused.

import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

// Returns only inside the namespaces; outside, runs the test there and exits with its status.
export function insidePrivateNetwork(moduleUrl, prefix) {
  if (process.env.VELK_PRIVATE_NETWORK) return;
  const here = fileURLToPath(moduleUrl);
  const tried = spawnSync("/usr/bin/unshare", ["-n", "-m", "-p", "-f", "/bin/sh", "-c",
    "ip link add v0 type veth peer name v1 && mount -t tmpfs tmpfs /run"]);
  if (tried.status !== 0) {
    console.log("skipped: network and mount namespaces are refused here");
    process.exit(77);
  }
  const folder = mkdtempSync(path.join(tmpdir(), prefix));
  const script = path.join(path.dirname(here), "../../testing/scripts/private_mdns.sh");
  const inner = spawnSync("/usr/bin/unshare",
    ["-n", "-m", "-p", "-f", "--propagation", "private", "/bin/bash", script, folder, process.execPath, here,
      ...process.argv.slice(2)],
    { stdio: "inherit", env: { ...process.env, VELK_PRIVATE_NETWORK: "1" } });
  rmSync(folder, { recursive: true, force: true });
  process.exit(inner.status ?? 1);
}

// Headless Chromium for the browser tests. A machine without Chromium or
// playwright-core skips them: the process exits 77, which ctest reports as
// skipped.

import { existsSync } from "node:fs";

const CHROMIUM = "/usr/bin/chromium";
const SKIP = 77;

// Under the test command the set-up script has installed both, so a missing
// one fails the test instead.
function skip(reason) {
  if (process.env.VELK_SETUP_HAS_RUN === "1") {
    console.error(`${reason}, though the set-up script installs it`);
    process.exit(1);
  }
  console.log(`skipped: ${reason}`);
  process.exit(SKIP);
}

// Checks both before a test starts anything; answers the launcher.
export async function chromiumOrSkip() {
  if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is not installed`);
  try {
    const { chromium } = await import("playwright-core");
    return {
      launch: () => chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] }),
      // A profile folder of the test's own with an unpacked extension loaded;
      // Playwright's own switch that turns extensions off is left out.
      launchWithExtension: (profile, extension, { args = [], env } = {}) => chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM,
        headless: false,
        ignoreDefaultArgs: ["--disable-extensions"],
        args: ["--headless=new", "--no-sandbox", `--load-extension=${extension}`,
          `--disable-extensions-except=${extension}`, ...args],
        env,
      }),
    };
  } catch {
    skip("playwright-core is not installed (npm ci in ui/)");
  }
}

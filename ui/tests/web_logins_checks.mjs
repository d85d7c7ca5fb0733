// Browser checks of the web view's logins, run by interface_browser.mjs with
// its page helpers: a caught sign-in's keep row, kept while the vault is
// locked and closed once kept; and the fill button's choice of logins, one
// master-password proof, then the filled line.
import assert from "node:assert/strict";
import path from "node:path";

const PAGE = { id: "A", url: "https://mail.example.org/login", title: "Mail", loading: false, playing: false };
const LOGINS = [
  { id: "e1", name: "Mail", username: "ada", kind: "exact" },
  { id: "e2", name: "Old mail", username: "", kind: "domain" },
];

export function webLoginsChecks({ openPage, calls, dispatch, until, shotDir }) {
  const table = (extra) => ({
    velk_chat_account: { ok: { signed_in: true, id: "u1" } },
    web_tabs: { ok: { tabs: [PAGE], active: "A" } },
    web_switch: { ok: null },
    web_show: { ok: null },
    web_bounds: { ok: null },
    layer_show: { ok: null },
    layer_hide: { ok: null },
    ...extra,
  });
  const openWeb = async (page) => {
    await page.locator("[data-tab='web:A']").click({ position: { x: 10, y: 10 } });
    return page.locator("[data-view-id=web][data-active=true]");
  };

  async function webKeepLoginRow() {
    const { page, context, problems } = await openPage(
      table({ web_keep_login: [{ ok: { state: "locked" } }, { ok: { state: "kept", name: "mail.example.org" } }] }),
      { locale: "en-US" });
    const view = await openWeb(page);
    await dispatch(page, "web-login-seen", { site: "mail.example.org", username: "<b>ada</b>" });
    const row = view.getByRole("group", { name: "Keep the login <b>ada</b> for mail.example.org in the vault?" });
    await row.waitFor();
    assert.equal(await view.locator("b").count(), 0, "the user name is text, never markup");
    await page.screenshot({ path: path.join(shotDir, "web-keep-login.png") });
    await row.getByRole("button", { name: "Keep" }).click();
    await until(() => calls(page, "plugin:event|emit"), (list) => list.some((e) => e.event === "vault_unlock_requested"),
      "the passwords view is asked to unlock");
    await page.locator("[data-view-id=passwords][data-active=true]").waitFor();
    await openWeb(page);
    await view.getByText("Open Passwords to fill a login.").waitFor();
    assert.ok(await row.isVisible(), "the row stays while the vault is locked");
    await row.getByRole("button", { name: "Keep" }).click();
    await view.getByText("Kept mail.example.org in the vault.").waitFor();
    assert.equal(await row.count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function webFillChoices() {
    const { page, context, problems } = await openPage(table({
      web_fill: [{ ok: { state: "choose", logins: LOGINS } }, { ok: { state: "prove" } }, { ok: { state: "filled", name: "Mail" } }],
      vault_biometric_status: { ok: { supported: false, enrolled: false } },
      vault_reprove: { ok: null },
    }));
    const view = await openWeb(page);
    await view.getByRole("button", { name: "从保险库填入登录" }).click();
    const choices = view.getByRole("group", { name: "填入哪个登录？" });
    await choices.getByRole("button", { name: "ada", exact: true }).waitFor();
    await choices.getByRole("button", { name: "Old mail · Old mail，本站的另一地址" }).waitFor();
    await page.screenshot({ path: path.join(shotDir, "web-fill-choose.png") });
    await choices.getByRole("button", { name: "ada", exact: true }).click();
    const prompt = page.getByRole("dialog");
    await prompt.getByRole("textbox").or(prompt.locator("input[type=password]")).first().fill("master");
    await prompt.locator("button[type=submit]").click();
    await view.getByText("已填入 Mail。").waitFor();
    assert.deepEqual((await calls(page, "web_fill")).map((args) => args.id), [null, "e1", "e1"]);
    assert.deepEqual(await calls(page, "vault_reprove"), [{ masterPassword: "master" }]);
    assert.equal(await choices.count(), 0, "the choices go once filled");
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [webKeepLoginRow, webFillChoices];
}

// Browser checks of the models view in the Chinese interface: the rows and
// their bars, choosing an answerer, joining a server here and a provider, the
// add-by-address form with the vault's refusal, and removing a joined server.

import assert from "node:assert/strict";
import path from "node:path";

const SIGNED_IN = { ok: { signed_in: true, id: "u1" } };
const CHOICES = [
  { id: "velk", label: "Velk", at: "Velk" },
  { id: "llama3", label: "llama3", at: "" },
  { id: "endpoint:7", label: "DeepSeek 深度求索 · deepseek-chat", at: "api.deepseek.com" },
];
const SERVERS = [{ name: "LM Studio", base_url: "http://127.0.0.1:1234/v1", models: ["gemma", "phi3", "qwen2", "mistral"] }];
const VAULT = "Unlock the vault first: the key is kept there.";

export function modelsChecks({ openPage, calls, until, shotDir }) {
  async function modelsView() {
    const { page, context, problems } = await openPage({
      velk_chat_account: SIGNED_IN,
      ask_choices: { ok: CHOICES },
      model_ping: { ok: { ok: true, ms: 120, why: "" } },
      model_servers_here: { ok: SERVERS },
      model_list: { ok: ["kimi-k2", "moonshot-v1-32k"] },
      model_endpoint_add: [{ ok: "8" }, { ok: "9" }, { err: VAULT }],
      model_endpoint_remove: { ok: null },
    });
    await page.getByRole("tablist").waitFor();
    assert.deepEqual(await calls(page, "model_servers_here"), [], "a hidden view loads nothing");
    await page.locator("[data-entry=models]").click();
    const view = page.locator("[data-view-id=models][data-active=true]");
    const velk = view.getByRole("button", { name: "Velk 模型" });
    await velk.waitFor();
    assert.equal(await velk.getAttribute("aria-pressed"), "true", "the first choice stands for an unset one");
    await view.getByRole("img", { name: "120 毫秒响应" }).first().waitFor();
    assert.equal(await view.locator("[data-level='3']").count(), CHOICES.length);
    assert.equal(await view.getByText("LM Studio · ", { exact: false }).count(), 3, "up to three models of a server here");

    await view.getByRole("button", { name: "llama3" }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("ask-model")), "llama3");
    assert.equal(await velk.getAttribute("aria-pressed"), "false");
    await page.screenshot({ path: path.join(shotDir, "models.png") });

    await view.getByRole("listitem").filter({ hasText: "LM Studio · phi3" }).getByRole("button", { name: "连接" }).click();
    await until(() => page.evaluate(() => localStorage.getItem("ask-model")), (id) => id === "endpoint:8", "a joined server is chosen");
    assert.deepEqual((await calls(page, "model_endpoint_add"))[0], { name: "LM Studio", baseUrl: "http://127.0.0.1:1234/v1", model: "phi3", key: null });

    const toJoin = view.getByRole("region", { name: "可连接的模型" });
    assert.equal(await toJoin.getByRole("button", { name: /DeepSeek/ }).count(), 0, "a joined host is not offered");
    await toJoin.getByRole("button", { name: /Kimi · 月之暗面/ }).click();
    const kimi = view.getByRole("form", { name: "Kimi · 月之暗面" });
    const key = kimi.getByLabel("密钥——存在保险库里");
    const connect = kimi.getByRole("button", { name: "验证" });
    assert.equal(await connect.isDisabled(), true, "no key, no connecting");
    assert.equal(await key.evaluate((field) => field === document.activeElement), true, "the key field is focused on opening");
    await key.fill("sk-moon");
    await connect.click();
    const menu = kimi.getByRole("combobox", { name: "模型" });
    await menu.waitFor();
    assert.equal(await menu.inputValue(), "kimi-k2", "a list without the default offers its first model");
    await kimi.getByRole("button", { name: "连接" }).click();
    await until(() => page.evaluate(() => localStorage.getItem("ask-model")), (id) => id === "endpoint:9", "a joined provider is chosen");
    assert.deepEqual((await calls(page, "model_endpoint_add"))[1], {
      name: "Kimi · 月之暗面", baseUrl: "https://api.moonshot.cn/v1", model: "kimi-k2", key: "sk-moon",
    });
    assert.equal(await kimi.count(), 0, "joining closes the form");

    await view.getByRole("button", { name: "添加模型" }).click();
    const form = view.getByRole("form", { name: "按地址添加" });
    await form.getByLabel("名称（通义千问、DeepSeek…）").fill("Work");
    await form.getByLabel("地址").fill("https://llm.corp.example/v1");
    await form.getByLabel("模型").fill("qwen-plus");
    await form.getByLabel("密钥——存在保险库里").fill("sk-work");
    await form.getByRole("button", { name: "添加", exact: true }).click();
    await form.getByRole("alert").getByText(VAULT).waitFor();
    assert.deepEqual((await calls(page, "model_endpoint_add"))[2], { name: "Work", baseUrl: "https://llm.corp.example/v1", model: "qwen-plus", key: "sk-work" });
    await form.getByRole("button", { name: "取消" }).click();
    await view.getByRole("button", { name: "添加模型" }).waitFor();

    const loads = (await calls(page, "ask_choices")).length;
    await view.getByRole("listitem").filter({ hasText: "api.deepseek.com" }).getByRole("button", { name: "移除" }).click();
    await until(() => calls(page, "model_endpoint_remove"), (list) => list.length === 1, "remove is sent");
    assert.deepEqual(await calls(page, "model_endpoint_remove"), [{ id: "7" }]);
    await until(() => calls(page, "ask_choices"), (list) => list.length > loads, "removing reloads");
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [modelsView];
}

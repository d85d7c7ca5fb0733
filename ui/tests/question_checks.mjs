// Browser checks of the question view in the Chinese interface: a question from
// the frame is looked up and answered at once, the answer streams under the
// view's turn and can be stopped, and a typed follow-up waits for "问 Velk".

import assert from "node:assert/strict";
import path from "node:path";

const SIGNED_IN = { ok: { signed_in: true, id: "u1" } };
const FACTS = [
  { path: "/home/me/passport.pdf", name: "passport.pdf", shown: "WeChat", snippet: "到期 2027-05", why: ["name", "words"], maybe: false, copies: ["/a/p.pdf", "/b/p.pdf"] },
  { path: "/home/me/visa.jpg", name: "visa.jpg", shown: "Pictures", snippet: "", why: ["picture"], maybe: true, copies: [] },
];

export function questionChecks({ openPage, calls, dispatch, request, until, shotDir }) {
  async function questionView() {
    const { page, context, problems } = await openPage({
      velk_chat_account: SIGNED_IN,
      ask_stop: { ok: null },
      ask_choices: { ok: [{ id: "velk" }] },
      ask: { ok: { facts: FACTS, counted: { what: "documents", n: 2, place: "", when_said: "去年" } } },
      ask_answer: { ok: { model: "qwen3", at: "", masked: true } },
    });
    await page.getByRole("tablist").waitFor();
    await request(page, "velk-ask", { question: "护照什么时候到期？" });
    const view = page.locator("[data-question]:not([hidden])");
    await view.getByText("2 份文件 · 去年", { exact: true }).waitFor();
    const [asked] = await until(() => calls(page, "ask_answer"), (list) => list.length === 1, "the question is answered at once");
    assert.deepEqual({ ...asked, turn: undefined }, { question: "护照什么时候到期？", facts: FACTS, earlier: [], model: null, turn: undefined });

    const answer = view.getByRole("status");
    await answer.getByText("正在想…").waitFor();
    await dispatch(page, "ask-answer", { turn: asked.turn, text: "2027 年 5 月", done: false, failed: false });
    await dispatch(page, "ask-answer", { turn: "other", text: "噪声", done: false, failed: false });
    await answer.getByText("2027 年 5 月", { exact: true }).waitFor();
    await view.getByRole("button", { name: "停止" }).click();
    await until(() => calls(page, "ask_stop"), (list) => list.at(-1)?.turn === asked.turn && list.length >= 2, "Stop asks under the view's turn");
    await dispatch(page, "ask-answer", { turn: asked.turn, text: "到期 [1]。", done: true, failed: false });
    await view.getByText("只把这 1 条事实交给了模型 · qwen3 在这台电脑上 · 证件号和卡号已遮盖").waitFor();
    assert.equal(await view.getByRole("button", { name: "停止" }).count(), 0);
    assert.equal(await answer.innerText(), "2027 年 5 月到期 [1]。");
    assert.deepEqual(await view.locator("[data-fact]").evaluateAll((rows) => rows.map((row) => row.dataset.fact)), ["1", "2"]);
    await view.getByText("也可能", { exact: true }).waitFor();
    await view.getByText("微信收到的文件", { exact: true }).waitFor();
    await view.getByText("另有 2 份相同的文件", { exact: true }).waitFor();
    const keptSearch = await until(() => calls(page, "search_keep"), (list) => list.length > 0, "the finished turn is kept");
    assert.equal(keptSearch.at(-1).story.turns.at(-1).answer, "2027 年 5 月到期 [1]。");
    await page.screenshot({ path: path.join(shotDir, "question.png") });

    const field = view.getByRole("textbox", { name: "搜索已知" });
    assert.equal(await field.getAttribute("placeholder"), "接着问…");
    await field.fill("签证呢？");
    await field.press("Enter");
    await until(() => calls(page, "ask"), (list) => list.at(-1)?.question === "签证呢？", "the follow-up is looked up");
    await view.getByText("护照什么时候到期？ › 2027 年 5 月到期 [1]。", { exact: true }).waitFor();
    assert.equal((await calls(page, "ask_answer")).length, 1, "a follow-up waits to be asked");
    await view.getByRole("button", { name: "问 Velk" }).click();
    const followed = await until(() => calls(page, "ask_answer"), (list) => list.length === 2, "asking the follow-up");
    assert.deepEqual(followed[1].earlier, [{ question: "护照什么时候到期？", answer: "2027 年 5 月到期 [1]。" }]);
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [questionView];
}

import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { initTexts } from "../../src/i18n";
import {
  PROVIDERS, addressArgs, canSubmitJoin, effectiveSelection, endpointIdOf, groupChoices, hostOf, isRemovable,
  joinButtonKey, joinStep, modelMenu, openJoinForm, providerName, readSignal, rowPlace, signalLevel, signalWords,
  withFetched, withKey, type Choice, type ServerHere, type Signal,
} from "../../src/models/rules";
import { ModelsSession } from "../../src/models/session";

beforeAll(() => initTexts("en"));

const provider = (id: string) => PROVIDERS.find((entry) => entry.id === id)!;
const choice = (id: string, label: string, at = ""): Choice => ({ id, label, at });
const ok = (ms: number): Signal => ({ ok: true, ms, why: "" });
const failed: Signal = { ok: false, ms: 0, why: "connection refused" };

describe("signal bars", () => {
  it.each([
    ["no signal yet", undefined, 0],
    ["a failed ping", failed, 0],
    ["0 ms", ok(0), 3],
    ["399 ms", ok(399), 3],
    ["400 ms", ok(400), 2],
    ["1499 ms", ok(1499), 2],
    ["1500 ms", ok(1500), 1],
  ])("%s fills %i bars", (_, signal, level) => {
    expect(signalLevel(signal)).toBe(level);
  });

  it.each([
    ["en", undefined, { name: "Checking" }],
    ["zh", undefined, { name: "检测中" }],
    ["en", ok(120.4), { name: "Answers in 120 ms", hover: "120 ms" }],
    ["zh", ok(87), { name: "87 毫秒响应", hover: "87 ms" }],
    ["en", failed, { name: "connection refused", hover: "connection refused" }],
  ])("in %s, %j is named %j", (language, signal, words) => {
    expect(signalWords(signal, language)).toEqual(words);
  });

  it.each([
    [{ ok: true, ms: 12, why: "" }, ok(12)],
    [{ ok: false, why: "timed out" }, { ok: false, ms: 0, why: "timed out" }],
    [{ ms: 12 }, undefined],
    [null, undefined],
  ])("the ping answer %j reads as %j", (answer, signal) => {
    expect(readSignal(answer)).toEqual(signal);
  });
});

describe("the effective selection", () => {
  const choices = [choice("velk", "Velk", "Velk"), choice("llama3", "llama3"), choice("endpoint:7", "DeepSeek · deepseek-chat", "api.deepseek.com")];
  it.each([
    ["a stored id among the choices", "endpoint:7", choices, "endpoint:7"],
    ["a stored id no longer offered", "endpoint:gone", choices, "velk"],
    ["nothing stored", "", choices, "velk"],
    ["no choices at all", "llama3", [], ""],
    ["the core's mark over a stored id", "endpoint:7", choices.map((c) => ({ ...c, chosen: c.id === "llama3" })), "llama3"],
    ["the core marking none", "", choices.map((c) => ({ ...c, chosen: false })), ""],
  ])("with %s is %j", (_, stored, offered, selected) => {
    expect(effectiveSelection(stored, offered)).toBe(selected);
  });
});

describe("grouping", () => {
  const servers: ServerHere[] = [
    { name: "Ollama", base_url: "http://127.0.0.1:11434/v1", models: ["llama3", "qwen2", "phi3", "mistral"] },
    { name: "LM Studio", base_url: "http://127.0.0.1:1234/v1", models: ["gemma"] },
  ];

  it("puts the account's model alone, splits by place and offers only what is not joined", () => {
    const groups = groupChoices([
      choice("llama3", "llama3"),
      choice("velk", "Velk", "Velk"),
      choice("endpoint:1", "Ollama · qwen2"),
      choice("endpoint:2", "DeepSeek · deepseek-chat", "api.deepseek.com"),
      choice("endpoint:3", "Work · qwen-plus", "DashScope-intl.aliyuncs.com"),
    ], servers);
    expect(groups.velk?.id).toBe("velk");
    expect(groups.here.map((entry) => entry.id)).toEqual(["llama3", "endpoint:1"]);
    expect(groups.joined.map((entry) => entry.id)).toEqual(["endpoint:2", "endpoint:3"]);
    expect(groups.serversToJoin.map((server) => server.name)).toEqual(["LM Studio"]);
    expect(groups.providersToJoin.map((entry) => entry.id)).toEqual(["qwen", "kimi", "glm", "openai", "claude", "gemini"]);
  });

  it.each([
    ["a label the server's name begins", "Ollama · llama3", false],
    ["a name that only starts the same", "Ollama2 · llama3", true],
    ["the name without the separator", "Ollama", true],
  ])("a server here is still offered after %s: %s", (_, label, offered) => {
    const groups = groupChoices([choice("endpoint:1", label)], servers.slice(0, 1));
    expect(groups.serversToJoin.length > 0).toBe(offered);
  });

  it("with nothing to group offers every provider and server", () => {
    const groups = groupChoices([], servers);
    expect([groups.velk, groups.here, groups.joined]).toEqual([undefined, [], []]);
    expect(groups.serversToJoin).toEqual(servers);
    expect(groups.providersToJoin).toEqual(PROVIDERS);
  });
});

describe("rows", () => {
  it.each([
    [choice("velk", "Velk", "Velk"), false],
    [choice("llama3", "llama3"), false],
    [choice("endpoint:1", "Ollama · qwen2"), true],
    [choice("endpoint:2", "DeepSeek · deepseek-chat", "api.deepseek.com"), true],
  ])("%j removable: %s", (entry, removable) => {
    expect(isRemovable(entry)).toBe(removable);
  });

  it.each([["endpoint:42", "42"], ["endpoint:endpoint:x", "endpoint:x"]])("removing %s sends %s", (id, sent) => {
    expect(endpointIdOf(id)).toBe(sent);
  });

  it.each([
    ["en", choice("velk", "Velk", "Velk"), "Velk · kept in your history"],
    ["zh", choice("llama3", "llama3"), "在这台电脑上"],
    ["en", choice("llama3", "llama3"), "on this computer"],
    ["en", choice("endpoint:2", "x", "api.deepseek.com"), "api.deepseek.com"],
  ])("in %s the place of %j reads %j", (language, entry, place) => {
    expect(rowPlace(entry, language)).toBe(place);
  });
});

describe("providers", () => {
  it.each([
    ["zh", "kimi", "Kimi · 月之暗面"],
    ["zh-CN", "qwen-intl", "通义千问 · 百炼（国际）"],
    ["en", "kimi", "Kimi · Moonshot"],
    ["fr", "glm", "GLM · Zhipu"],
  ])("in %s %s is shown as %s", (language, id, name) => {
    expect(providerName(provider(id), language)).toBe(name);
  });

  it.each([
    ["https://api.moonshot.cn/v1", "api.moonshot.cn"],
    ["http://127.0.0.1:11434/v1", "127.0.0.1"],
    ["api.deepseek.com/v1", ""],
    ["", ""],
  ])("the host of %j is %j", (address, host) => {
    expect(hostOf(address)).toBe(host);
  });

  it("are all secure addresses on distinct hosts", () => {
    expect(PROVIDERS.every((entry) => entry.baseUrl.startsWith("https://"))).toBe(true);
    expect(new Set(PROVIDERS.map((entry) => hostOf(entry.baseUrl))).size).toBe(PROVIDERS.length);
  });
});

describe("a provider's join form", () => {
  const qwen = provider("qwen");
  const keyed = withKey(" sk-1 ", qwen);

  it("connects first with the typed key, then joins with the chosen model under the shown name", () => {
    expect(joinButtonKey(keyed)).toBe("models.connect");
    expect(joinStep(keyed, qwen, "zh")).toEqual({
      command: "model_list", args: { baseUrl: qwen.baseUrl, key: "sk-1", endpoint: null },
    });
    const fetched = withFetched(keyed, ["qwen-max", "qwen-plus"], qwen);
    expect(joinButtonKey(fetched)).toBe("models.join");
    expect(joinStep(fetched, qwen, "zh")).toEqual({
      command: "model_endpoint_add", args: { name: "通义千问 · 百炼", baseUrl: qwen.baseUrl, model: "qwen-plus", key: "sk-1" },
    });
  });

  it.each([
    ["lacking the default", ["qwen-max", "qwen-turbo"], "qwen-max", ["qwen-max", "qwen-turbo"]],
    ["holding the default", ["qwen-turbo", "qwen-plus"], "qwen-plus", ["qwen-turbo", "qwen-plus"]],
    ["empty", [], "qwen-plus", ["qwen-plus"]],
  ])("a fetched list %s chooses %s and offers %j", (_, models, chosen, menu) => {
    const fetched = withFetched(keyed, models, qwen);
    expect(fetched.model).toBe(chosen);
    expect(modelMenu(fetched, qwen)).toEqual(menu);
  });

  it("forgets the fetched list when the key is edited", () => {
    const edited = withKey("sk-2", qwen);
    expect(edited).toEqual({ key: "sk-2", models: null, model: "qwen-plus" });
    expect(joinButtonKey(edited)).toBe("models.connect");
    expect(joinStep(edited, qwen, "en").command).toBe("model_list");
  });

  it.each([
    ["a key", "sk-1", false, true],
    ["a blank key", "   ", false, false],
    ["a request running", "sk-1", true, false],
  ])("with %s it can be sent: %s", (_, key, busy, enabled) => {
    expect(canSubmitJoin({ ...openJoinForm(qwen), key }, busy)).toBe(enabled);
  });
});

describe("the add-by-address form", () => {
  it.each([
    [{ name: " Work ", address: " https://llm.corp.example/v1 ", model: "qwen-plus", key: "" }, null],
    [{ name: "Work", address: "https://llm.corp.example/v1", model: "qwen-plus", key: " sk-9 " }, "sk-9"],
  ])("sends %j with the key %j", (fields, key) => {
    expect(addressArgs(fields)).toEqual({ name: "Work", baseUrl: "https://llm.corp.example/v1", model: "qwen-plus", key });
  });
});

// The session through the real bridge with a scripted core; unscripted commands fail as unbuilt ones do.
type Answer = (args: Record<string, unknown>) => unknown;
let script: Record<string, Answer> = {};
const calls: { cmd: string; args: Record<string, unknown> }[] = [];
const stored = new Map<string, string>();
Object.assign(globalThis, {
  window: {
    __velkMock: {
      async invoke(cmd: string, args: Record<string, unknown>) {
        calls.push({ cmd, args });
        const answer = script[cmd];
        if (!answer) throw new Error(`command ${cmd} is not available in this build yet`);
        return answer(args);
      },
    },
  },
  localStorage: {
    getItem: (key: string) => stored.get(key) ?? null,
    setItem: (key: string, value: string) => stored.set(key, value),
    removeItem: (key: string) => stored.delete(key),
  },
});

function held<T = unknown>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((yes) => {
    resolve = yes;
  });
  return { promise, resolve };
}
const settle = async () => {
  for (let round = 0; round < 5; round++) await new Promise((resolve) => setTimeout(resolve, 0));
};
const sent = (cmd: string) => calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const CHOICES = [{ id: "velk", label: "Velk", at: "Velk" }, { id: "llama3", label: "llama3", at: "" }];

const open: ModelsSession[] = [];
async function shown() {
  const session = new ModelsSession();
  open.push(session);
  session.setActive(true);
  await settle();
  return session;
}

afterEach(() => {
  for (const session of open.splice(0)) session.close();
  script = {};
  calls.splice(0);
  stored.clear();
});

describe("the models session", () => {
  it("loads on showing, pings every choice and keeps a stale stored id", async () => {
    stored.set("ask-model", "endpoint:gone");
    script = {
      ask_choices: () => CHOICES,
      model_ping: ({ id }) => (id === "velk" ? { ok: true, ms: 80, why: "" } : Promise.reject(new Error("no"))),
      model_servers_here: () => [{ name: "LM Studio", base_url: "http://127.0.0.1:1234/v1", models: ["gemma"] }],
    };
    const session = await shown();
    const state = session.snapshot();
    expect(sent("model_ping")).toEqual([{ id: "velk" }, { id: "llama3" }]);
    expect(state.signals).toEqual({ velk: ok(80) });
    expect(state.servers.map((server) => server.name)).toEqual(["LM Studio"]);
    expect(effectiveSelection(state.selected, state.choices ?? [])).toBe("velk");
    expect(stored.get("ask-model")).toBe("endpoint:gone");
  });

  it("shows no rows when the choices fail, and loads nothing while hidden", async () => {
    const session = await shown();
    expect(session.snapshot().choices).toEqual([]);
    session.setActive(false);
    session.reload();
    await settle();
    expect(sent("ask_choices")).toHaveLength(1);
  });

  it("drops answers that arrive after the view was left", async () => {
    const choices = held();
    script = { ask_choices: () => choices.promise, model_servers_here: () => [] };
    const session = await shown();
    session.setActive(false);
    choices.resolve(CHOICES);
    await settle();
    expect(session.snapshot().choices).toBeNull();
    expect(sent("model_ping")).toEqual([]);
  });

  it("selects a joined server here and reloads, and ignores a failed join", async () => {
    script = { ask_choices: () => CHOICES, model_endpoint_add: () => "9" };
    const session = await shown();
    session.joinServer({ name: "Ollama", base_url: "http://127.0.0.1:11434/v1", models: ["qwen2"] }, "qwen2");
    await settle();
    expect(sent("model_endpoint_add")).toEqual([{ name: "Ollama", baseUrl: "http://127.0.0.1:11434/v1", model: "qwen2", key: null }]);
    expect(stored.get("ask-model")).toBe("endpoint:9");
    expect(session.snapshot().selected).toBe("endpoint:9");
    expect(sent("ask_choices")).toHaveLength(2);

    script.model_endpoint_add = () => Promise.reject(new Error("refused"));
    session.joinServer({ name: "LM Studio", base_url: "http://127.0.0.1:1234/v1", models: [] }, "gemma");
    await settle();
    expect(stored.get("ask-model")).toBe("endpoint:9");
    expect(sent("ask_choices")).toHaveLength(2);
  });

  it("hands back the core's words when an add fails, without selecting or reloading", async () => {
    script = {
      ask_choices: () => CHOICES,
      model_endpoint_add: () => Promise.reject(new Error("Unlock the vault first: the key is kept there.")),
    };
    const session = await shown();
    await expect(session.addEndpoint({ name: "Work", baseUrl: "https://x.example/v1", model: "m", key: "k" }, true))
      .rejects.toThrow("Unlock the vault first: the key is kept there.");
    expect(stored.has("ask-model")).toBe(false);
    expect(sent("ask_choices")).toHaveLength(1);
  });

  it("removes an endpoint by its own id and reloads", async () => {
    script = { ask_choices: () => CHOICES, model_endpoint_remove: () => null };
    const session = await shown();
    session.remove(choice("endpoint:7", "DeepSeek · deepseek-chat", "api.deepseek.com"));
    await settle();
    expect(sent("model_endpoint_remove")).toEqual([{ id: "7" }]);
    expect(sent("ask_choices")).toHaveLength(2);
  });
});

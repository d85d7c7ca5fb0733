// The models view's pure rules: reading the core's answers, the built-in
// providers, which answerer counts as chosen, how the rows are grouped, the
// signal bars, and the steps of a provider's join form.
import type { Choice } from "../askModel";
import { textIn } from "../i18n";
import { coreSentence } from "../wording";

export { effectiveSelection, readChoices, type Choice } from "../askModel";
export interface Signal {
  ok: boolean;
  ms: number;
  why: string;
}
export interface ServerHere {
  name: string;
  base_url: string;
  models: string[];
}
export interface Provider {
  id: string;
  en: string;
  zh: string;
  model: string;
  baseUrl: string;
}

export const VELK_ID = "velk";
export const ENDPOINT_PREFIX = "endpoint:";
// A server here offers only its first few models; the rest are one join away.
export const SERVER_MODELS_SHOWN = 3;

// Each service's OpenAI-compatible chat-completions base.
export const PROVIDERS: readonly Provider[] = [
  { id: "qwen", en: "Qwen · Model Studio", zh: "通义千问 · 百炼", model: "qwen-plus", baseUrl: "https://dashscope.aliyuncs.com/compatible-mode/v1" },
  { id: "deepseek", en: "DeepSeek", zh: "DeepSeek 深度求索", model: "deepseek-chat", baseUrl: "https://api.deepseek.com/v1" },
  { id: "kimi", en: "Kimi · Moonshot", zh: "Kimi · 月之暗面", model: "moonshot-v1-8k", baseUrl: "https://api.moonshot.cn/v1" },
  { id: "glm", en: "GLM · Zhipu", zh: "智谱 GLM", model: "glm-4-plus", baseUrl: "https://open.bigmodel.cn/api/paas/v4" },
  {
    id: "qwen-intl", en: "Qwen · Model Studio (international)", zh: "通义千问 · 百炼（国际）", model: "qwen-plus",
    baseUrl: "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
  },
  { id: "openai", en: "OpenAI", zh: "OpenAI", model: "gpt-4o-mini", baseUrl: "https://api.openai.com/v1" },
  { id: "claude", en: "Claude · Anthropic", zh: "Claude · Anthropic", model: "claude-sonnet-5-5", baseUrl: "https://api.anthropic.com/v1" },
  {
    id: "gemini", en: "Gemini · Google", zh: "Gemini · Google", model: "gemini-2.5-flash",
    baseUrl: "https://generativelanguage.googleapis.com/v1beta/openai",
  },
];

// The address the add form shows as an example.
export const EXAMPLE_ADDRESS = PROVIDERS[0].baseUrl;

type Loose = Record<string, unknown>;
const isObject = (value: unknown): value is Loose => value !== null && typeof value === "object" && !Array.isArray(value);
const textOf = (value: unknown) => (typeof value === "string" ? value : "");
const texts = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);

// Anything but a signal record leaves the bars at "checking".
export function readSignal(value: unknown): Signal | undefined {
  if (!isObject(value) || typeof value.ok !== "boolean") return undefined;
  return { ok: value.ok, ms: typeof value.ms === "number" ? value.ms : 0, why: textOf(value.why) };
}

export function readServers(value: unknown): ServerHere[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter(isObject)
    .map((raw) => ({ name: textOf(raw.name), base_url: textOf(raw.base_url), models: texts(raw.models) }))
    .filter((server) => server.name !== "" && server.base_url !== "");
}

export const readModelNames = texts;

export function readEndpointId(value: unknown): string {
  return typeof value === "string" || typeof value === "number" ? String(value) : "";
}

export function providerName(provider: Provider, language: string): string {
  return language.startsWith("zh") ? provider.zh : provider.en;
}

export function hostOf(address: string): string {
  try {
    return new URL(address).hostname;
  } catch {
    return "";
  }
}

// The core names a joined server's models "<server> · <model>".
export function isServerJoined(server: ServerHere, choices: readonly Choice[]): boolean {
  const start = `${server.name} · `;
  return choices.some((choice) => choice.label.startsWith(start));
}

export interface Groups {
  velk?: Choice;
  here: Choice[];
  joined: Choice[];
  serversToJoin: ServerHere[];
  providersToJoin: Provider[];
}

export function groupChoices(choices: readonly Choice[], servers: readonly ServerHere[]): Groups {
  const others = choices.filter((choice) => choice.id !== VELK_ID);
  const joined = others.filter((choice) => choice.at !== "");
  const places = new Set(joined.map((choice) => choice.at.toLowerCase()));
  return {
    velk: choices.find((choice) => choice.id === VELK_ID),
    here: others.filter((choice) => choice.at === ""),
    joined,
    serversToJoin: servers.filter((server) => !isServerJoined(server, choices)),
    providersToJoin: PROVIDERS.filter((provider) => !places.has(hostOf(provider.baseUrl).toLowerCase())),
  };
}

export function isRemovable(choice: Choice): boolean {
  if (choice.id === VELK_ID) return false;
  return choice.at !== "" || choice.id.startsWith(ENDPOINT_PREFIX);
}

// model_endpoint_remove takes the endpoint's own id, without the prefix.
export function endpointIdOf(choiceId: string): string {
  return choiceId.startsWith(ENDPOINT_PREFIX) ? choiceId.slice(ENDPOINT_PREFIX.length) : choiceId;
}

export function rowLabel(choice: Choice, language: string): string {
  return choice.id === VELK_ID ? textIn(language, "models.velk") : choice.label;
}

export function rowPlace(choice: Choice, language: string): string {
  if (choice.id === VELK_ID) return textIn(language, "models.velkAt");
  return choice.at || textIn(language, "models.here");
}

export type SignalLevel = 0 | 1 | 2 | 3;

export function signalLevel(signal: Signal | undefined): SignalLevel {
  if (!signal?.ok) return 0;
  if (signal.ms < 400) return 3;
  if (signal.ms < 1500) return 2;
  return 1;
}

// The bars' accessible name and hover text; nothing to hover before a signal.
export function signalWords(signal: Signal | undefined, language: string): { name: string; hover?: string } {
  if (!signal) return { name: textIn(language, "models.checking") };
  if (!signal.ok) {
    const why = coreSentence(signal.why, language);
    return { name: why, hover: why };
  }
  const ms = Math.round(signal.ms);
  return { name: textIn(language, "models.ms", { ms }), hover: `${ms} ms` };
}

// A provider's join form: Connect fetches the models the key can use, Join adds
// the endpoint. `models` is null until a list was fetched.
export interface JoinForm {
  key: string;
  models: string[] | null;
  model: string;
}

export function openJoinForm(provider: Provider): JoinForm {
  return { key: "", models: null, model: provider.model };
}

// A new key may see other models, so the fetched list no longer holds.
export function withKey(key: string, provider: Provider): JoinForm {
  return { key, models: null, model: provider.model };
}

// A failed fetch comes here as an empty list.
export function withFetched(form: JoinForm, models: readonly string[], provider: Provider): JoinForm {
  const model = models.length > 0 && !models.includes(provider.model) ? models[0] : provider.model;
  return { ...form, models: [...models], model };
}

export function modelMenu(form: JoinForm, provider: Provider): string[] {
  return form.models && form.models.length > 0 ? form.models : [provider.model];
}

export type JoinStep =
  | { command: "model_list"; args: { baseUrl: string; key: string; endpoint: null } }
  | { command: "model_endpoint_add"; args: { name: string; baseUrl: string; model: string; key: string } };

export function joinStep(form: JoinForm, provider: Provider, language: string): JoinStep {
  const key = form.key.trim();
  if (form.models === null) return { command: "model_list", args: { baseUrl: provider.baseUrl, key, endpoint: null } };
  return {
    command: "model_endpoint_add",
    args: { name: providerName(provider, language), baseUrl: provider.baseUrl, model: form.model, key },
  };
}

export function joinButtonKey(form: JoinForm): string {
  return form.models === null ? "models.connect" : "models.join";
}

export function canSubmitJoin(form: JoinForm, busy: boolean): boolean {
  return !busy && form.key.trim() !== "";
}

export interface AddressFields {
  name: string;
  address: string;
  model: string;
  key: string;
}

export const EMPTY_ADDRESS: AddressFields = { name: "", address: "", model: "", key: "" };

export function addressArgs(fields: AddressFields) {
  const key = fields.key.trim();
  return { name: fields.name.trim(), baseUrl: fields.address.trim(), model: fields.model.trim(), key: key || null };
}

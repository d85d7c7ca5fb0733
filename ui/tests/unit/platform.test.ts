import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { initTexts, nameThePlatform, textIn } from "../../src/i18n";
import { boxChords } from "../../src/box/keys";
import { boxShortcut, chord, platform, readPlatform, type Platform } from "../../src/platform";
import { en } from "../../src/texts/en";

function page(content?: string) {
  return {
    querySelector: (selectors: string) =>
      selectors === 'meta[name="velk-platform"]' && content !== undefined ? { getAttribute: () => content } : null,
  };
}

const MAC_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";
const LINUX_AGENT = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/131.0 Safari/537.36";

describe("platform choice", () => {
  it.each([
    ["the shell's word over the agent", page("linux"), MAC_AGENT, "linux"],
    ["the shell's word over the agent", page("macos"), LINUX_AGENT, "macos"],
    ["an unknown word leaves it to the agent", page("windows"), MAC_AGENT, "macos"],
    ["no word: the agent", page(), LINUX_AGENT, "linux"],
    ["no page: the agent", undefined, MAC_AGENT, "macos"],
    ["nothing known", undefined, "", "linux"],
  ] as const)("%s: %s", (_, marked, agent, expected) => {
    expect(readPlatform(marked, agent)).toBe(expected);
  });
});

describe("key names", () => {
  it.each([
    ["macos", ["primary", "K"], "⌘K"],
    ["linux", ["primary", "K"], "Ctrl+K"],
    ["macos", ["shift", "command", "backspace"], "⇧⌘⌫"],
    ["linux", ["shift", "command", "backspace"], "Shift+Super+Backspace"],
    ["macos", ["option", "enter"], "⌥↩"],
    ["linux", ["control", "enter"], "Ctrl+Enter"],
    ["linux", ["constructor"], "constructor"],
  ] as const)("%s names %j as %s", (on, keys, expected) => {
    expect(chord(keys, on)).toBe(expected);
  });
});

// The texts as each system shows them; the macOS ones are the texts as written before.
describe("texts by platform", () => {
  beforeAll(() => initTexts("en"));
  afterAll(() => nameThePlatform(platform));

  const keys = (on: Platform) => ({ open: boxShortcut(on), ...boxChords(on) });
  it.each([
    ["macos", "en", "settings.title", "This Mac"],
    ["macos", "zh", "settings.title", "这台 Mac"],
    ["linux", "en", "settings.title", "This computer"],
    ["linux", "zh", "settings.title", "这台电脑"],
    ["macos", "en", "box.lane.mine", "This Mac"],
    ["linux", "zh", "box.lane.mine", "本机"],
    ["macos", "en", "signin.ownAccount",
      "This number already has a Velk account — on your other device. Send a new code to sign this Mac in to it; this Mac's earlier account is kept."],
    ["linux", "en", "signin.ownAccount",
      "This number already has a Velk account — on your other device. Send a new code to sign this computer in to it; this computer's earlier account is kept."],
    ["macos", "zh", "signin.ownAccount",
      "这个号码已有 Velk 账户（在你的另一台设备上）。重新获取验证码，即可让这台 Mac 登录该账户；这台 Mac 原来的账户会被保留。"],
    ["linux", "zh", "signin.ownAccount",
      "这个号码已有 Velk 账户（在你的另一台设备上）。重新获取验证码，即可让这台电脑登录该账户；这台电脑原来的账户会被保留。"],
    ["macos", "zh", "team.work.two-step", "此账号设置了两步验证密码，请在这台 Mac 上用手机号登录。"],
    ["linux", "zh", "team.work.two-step", "此账号设置了两步验证密码，请在这台电脑上用手机号登录。"],
    ["macos", "en", "box.searchHere", "Everything on this Mac for “tax”"],
    ["linux", "en", "box.searchHere", "Everything on this computer for “tax”"],
    ["macos", "en", "box.cantReveal", "Couldn't show it in Finder."],
    ["linux", "en", "box.cantReveal", "Couldn't show it in the file manager."],
    ["macos", "zh", "box.cantReveal", "未能在访达中显示。"],
    ["linux", "zh", "box.cantReveal", "未能在文件管理器中显示。"],
    ["macos", "en", "box.keys", "⌘K · ↑↓ choose · ↩ the first · ⇧↩ new line · ⌘↩ ask · ⌥↩ keep · ⌃↩ web"],
    ["linux", "en", "box.keys",
      "Ctrl+K · ↑↓ choose · Enter the first · Shift+Enter new line · Super+Enter ask · Alt+Enter keep · Ctrl+Enter web"],
    ["macos", "zh", "box.keys", "⌘K · ↑↓ 选择 · ↩ 第一项 · ⇧↩ 换行 · ⌘↩ 问 · ⌥↩ 存下 · ⌃↩ 网页"],
    ["linux", "zh", "box.keys", "Ctrl+K · ↑↓ 选择 · Enter 第一项 · Shift+Enter 换行 · Super+Enter 问 · Alt+Enter 存下 · Ctrl+Enter 网页"],
    ["macos", "en", "box.can.keep", "Keep a thought — more than a line with ⇧↩"],
    ["linux", "zh", "box.can.keep", "记一条随想——Shift+Enter 可以写多行"],
    ["macos", "en", "settings.velkIdWhy", "Made on this Mac, never shown to anyone. It is this Mac's account: nothing to sign into."],
    ["linux", "en", "settings.name", "This computer's name"],
    ["macos", "zh", "settings.velkIdWhy", "在这台 Mac 上生成，不会展示给任何人。它就是这台 Mac 的账号，无需登录。"],
    ["linux", "zh", "settings.velkIdWhy", "在这台电脑上生成，不会展示给任何人。它就是这台电脑的账号，无需登录。"],
    ["macos", "zh", "settings.name", "这台 Mac 的名字"],
    ["linux", "zh", "settings.delete.stays", "这台电脑上的一切保持原样：你的文件、索引、密码，以及 Velk 找到的内容。"],
    ["macos", "zh", "platform.deviceName", "Mac"],
    ["linux", "en", "platform.deviceName", "Computer"],
    ["macos", "en", "passwords.settings.touchId", "Touch ID"],
    ["linux", "en", "passwords.settings.touchId", "Fingerprint unlock"],
    ["linux", "zh", "passwords.settings.touchId", "指纹解锁"],
    ["macos", "en", "passwords.settings.touchIdUnsupported", "Touch ID is not available in this build."],
    ["linux", "en", "passwords.settings.touchIdUnsupported",
      "fprintd verifies a finger but holds no key that only a finger releases, which the vault's fingerprint unlock needs, so this build offers the master password instead."],
    ["linux", "zh", "passwords.settings.touchIdUnsupported",
      "fprintd 能验证手指，却不保管只有手指才能取出的密钥，而保险库的指纹解锁需要这样的密钥，所以此构建改用主密码。"],
    ["macos", "en", "passwords.settings.changePasswordHint",
      "Your logins are untouched and your Recovery Key stays the same. Touch ID needs to be enrolled again."],
    ["linux", "en", "passwords.settings.changePasswordHint", "Your logins are untouched and your Recovery Key stays the same."],
    ["macos", "zh", "passwords.settings.passwordChanged", "主密码已更改。需要重新启用触控 ID。"],
    ["linux", "zh", "passwords.settings.passwordChanged", "主密码已更改。"],
    ["linux", "en", "passwords.settings.passwordChanged", "Master password changed."],
  ] as const)("%s %s %s reads %s", (on, language, key, expected) => {
    nameThePlatform(on);
    expect(textIn(language, key, { words: "tax", ...keys(on) })).toBe(expected);
  });

  it.each(["en", "zh"])("no %s text on Linux names the Mac or its keys", (language) => {
    nameThePlatform("linux");
    const leaves = (tree: object, prefix = ""): string[] =>
      Object.entries(tree).flatMap(([name, value]) =>
        typeof value === "string" ? [prefix + name.replace(/_(one|other)$/, "")] : leaves(value, `${prefix}${name}.`),
      );
    const shown = leaves(en).map((key) => textIn(language, key, { count: 2, ...keys("linux") }));
    expect(shown.filter((text) => /Mac|Finder|访达|[⌘⌥⇧⌃↩⌫]/.test(text))).toEqual([]);
  });
});

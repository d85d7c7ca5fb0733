// Every word a view shows comes from the texts, in both languages: the
// dictionaries are walked key by key, and the view sources are read for
// words written in place of a text key.
/// <reference types="vite/client" />
import ts from "typescript";
import { beforeAll, describe, expect, it } from "vitest";
import { initTexts } from "../../src/i18n";
import { en } from "../../src/texts/en";
import { zh } from "../../src/texts/zh";
import { CORE_SENTENCES, coreSentence } from "../../src/wording";

// Every source of the interface but the texts themselves, by its path under src/.
const SOURCES = Object.entries(
  import.meta.glob(["../../src/**/*.{ts,tsx}", "!../../src/texts/**"], { query: "?raw", import: "default", eager: true }),
).map(([path, code]) => [path.replace("../../src/", ""), code as string] as const);
const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;
const PLURAL = /_(one|other)$/;

function leaves(tree: object, prefix = ""): [string, string][] {
  return Object.entries(tree).flatMap(([name, value]) =>
    typeof value === "string" ? [[prefix + name, value] as [string, string]] : leaves(value, `${prefix}${name}.`),
  );
}

const bare = (key: string) => key.replace(PLURAL, "");
const withoutPlaceholders = (value: string) => value.replace(/\{\{[^}]*\}\}|\$t\([^)]*\)/g, "");
const latinWords = (value: string) => withoutPlaceholders(value).match(/[A-Za-z]{2,}/g) ?? [];

// Names that read the same in both languages.
const SAME_IN_BOTH = new Set(["app.title", "app.name", "menu.app.title", "box.example.web", "kindWords.pdf"]);
// English texts whose Chinese words are quoted as given.
const CHINESE_IN_ENGLISH = new Set(["box.can.go", "home.ask.teamUnread_one", "home.ask.teamUnread_other"]);

describe("dictionaries", () => {
  const english = new Map(leaves(en));
  const chinese = new Map(leaves(zh));
  const englishKeys = new Set([...english.keys()].map(bare));
  const chineseKeys = new Set([...chinese.keys()].map(bare));

  it.each([
    ["English", englishKeys, chineseKeys],
    ["Chinese", chineseKeys, englishKeys],
  ])("give every %s key a counterpart", (_, from, to) => {
    expect([...from].filter((key) => !to.has(key))).toEqual([]);
  });

  it("leave no Chinese text in English", () => {
    const left = [...chinese].filter(([key, value]) => {
      if (SAME_IN_BOTH.has(key) || latinWords(value).length === 0) return false;
      return !CJK.test(value) || value === english.get(key) || value === english.get(`${bare(key)}_other`);
    });
    expect(left).toEqual([]);
  });

  it("write no Chinese into the English texts", () => {
    expect([...english].filter(([key, value]) => CJK.test(value) && !CHINESE_IN_ENGLISH.has(key))).toEqual([]);
  });
});

// A string a person reads: two words or more of letters, not a list of style
// classes (every class has a dash, colon, bracket, slash or at sign, or is one of a few
// bare utilities).
const UTILITIES = new Set(
  "flex grid block inline hidden truncate group relative absolute fixed sticky italic underline uppercase invisible border rounded shadow grow shrink transition".split(" "),
);
const isClassList = (text: string) => text.split(/\s+/).filter(Boolean).every((part) => /[-:[/@]/.test(part) || UTILITIES.has(part));
const isProse = (text: string) => /[A-Za-z]{2,}\s+\S*[A-Za-z]{2,}/.test(text) && !isClassList(text);
// Attributes a person reads or hears: any letter there is a word.
const READ_ATTRIBUTES = new Set(["title", "aria-label", "placeholder", "alt", "label"]);

// Strings that are not shown as they are (what the core's errors are matched
// by, a state no view draws), and words that read the same in every language.
const NOT_SHOWN: Record<string, string[]> = {
  "config.tsx": ["Internal service bus configuration is incomplete", "Failed to get internal API configuration."],
  "question/rules.ts": [" is not a model your team allows", "chosen model not answering", "no model"],
  "settings/rules.ts": ["Could not load device identity.", "Device alias saved.", "Could not save device alias."],
  "passwords/rules.ts": ["Copy code"],
  "openFile.ts": ["does not exist", "is not in", "no such file"],
  "library/useLibrary.ts": ["Directory does not exist"],
  "saveFolder.ts": ["This computer has no Downloads folder."],
  // The core's own sentences, by which their texts are found.
  "wording.ts": ["(\\d+) attempts? left\\.?$", ...Object.keys(CORE_SENTENCES)],
  "passwords/PasswordsView.tsx": ["usePasswordsSession outside the passwords view"],
};

interface Finding { file: string; line: number; text: string }
const shown = (finding: Finding) => `${finding.file}:${finding.line} ${finding.text}`;

// Inside { en: …, zh: … } both languages sit side by side, as in the texts.
function inBilingualTable(node: ts.Node): boolean {
  for (let at: ts.Node | undefined = node; at; at = at.parent) {
    if (!ts.isPropertyAssignment(at) || !ts.isObjectLiteralExpression(at.parent)) continue;
    const names = at.parent.properties.map((property) => property.name?.getText());
    if (names.includes("en") && names.includes("zh")) return true;
    if (at.name.getText() === "names") return true;
  }
  return false;
}

// Log lines and patterns are read by people who read the code.
function isLoggedOrPattern(node: ts.Node): boolean {
  for (let at: ts.Node | undefined = node; at; at = at.parent) {
    if (ts.isCallExpression(at) && /^console\.\w+$/.test(at.expression.getText())) return true;
    if (ts.isNewExpression(at) && at.expression.getText() === "RegExp") return true;
  }
  return false;
}

function readAttribute(node: ts.Node): boolean {
  const parent = node.parent;
  if (ts.isJsxAttribute(parent)) return READ_ATTRIBUTES.has(parent.name.getText());
  return ts.isJsxExpression(parent) && ts.isJsxAttribute(parent.parent) && READ_ATTRIBUTES.has(parent.parent.name.getText());
}

function writtenWords(file: string, code: string): { english: Finding[]; chinese: Finding[] } {
  const source = ts.createSourceFile(file, code, ts.ScriptTarget.Latest, true,
    file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const found = { english: [] as Finding[], chinese: [] as Finding[] };
  const note = (list: Finding[], node: ts.Node, text: string) =>
    list.push({ file, line: source.getLineAndCharacterOfPosition(node.getStart()).line + 1, text });
  // A template's words are read across its gaps: `Tracking ${n} folders`.
  const wordsOf = (node: ts.Node) => ts.isTemplateExpression(node)
    ? [node.head.text, ...node.templateSpans.map((span) => span.literal.text)].join(" ")
    : ts.isJsxText(node) ? node.text.trim() : (node as ts.StringLiteralLike).text;
  const visit = (node: ts.Node) => {
    const literal = ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node) || ts.isTemplateExpression(node);
    const jsx = ts.isJsxText(node);
    const text = literal || jsx ? wordsOf(node) : "";
    if ((literal || jsx) && !ts.isImportDeclaration(node.parent) && !ts.isExportDeclaration(node.parent)
      && !ts.isExternalModuleReference(node.parent) && !isLoggedOrPattern(node) && !inBilingualTable(node)
      && !(NOT_SHOWN[file] ?? []).includes(text)) {
      if (CJK.test(text)) note(found.chinese, node, text);
      else if (jsx ? /[A-Za-z]/.test(text) : isProse(text) || (readAttribute(node) && /[A-Za-z]/.test(text) && !/^\w+:\/\//.test(text)))
        note(found.english, node, text);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

describe("the source reading", () => {
  it.each([
    ["a heading", "const a = <h2>Your Vault</h2>;", ["Your Vault"], []],
    ["a hover text", `const a = <button title="Close"><Icon name="copy" /></button>;`, ["Close"], []],
    ["words in a rule", `const line = () => ({ heading: "Scanning your files" });`, ["Scanning your files"], []],
    ["words around a count", "const line = (n: number) => `Tracking ${n} folders`;", ["Tracking   folders"], []],
    ["a Chinese word", `const a = <p>{"索引失败"}</p>;`, [], ["索引失败"]],
    ["a text key", `const a = <p>{t("library.title")}</p>;`, [], []],
    ["style classes", `const a = <p className="flex gap-2 text-sm">{n}</p>;`, [], []],
    ["a log line", `console.error("Failed to load data sources:", e);`, [], []],
    ["a table of both languages", `const p = { en: "Gemini · Google", zh: "谷歌 Gemini" };`, [], []],
  ])("finds %s", (_, code, english, chinese) => {
    const found = writtenWords("probe.tsx", code);
    expect([found.english.map((f) => f.text), found.chinese.map((f) => f.text)]).toEqual([english, chinese]);
  });
});

describe("view sources", () => {
  const words = SOURCES.map(([file, code]) => [file, writtenWords(file, code)] as const);

  it("are all read", () => {
    expect(SOURCES.map(([file]) => file)).toEqual(expect.arrayContaining(["library/LibraryView.tsx", "format.ts", "box/Box.tsx"]));
    expect(SOURCES.some(([file]) => file.startsWith("texts/"))).toBe(false);
  });

  it.each(words)("%s writes no English of its own", (_, found) => {
    expect(found.english.map(shown)).toEqual([]);
  });

  it.each(words)("%s writes no Chinese of its own", (_, found) => {
    expect(found.chinese.map(shown)).toEqual([]);
  });
});

// The core's fixed sentences, as its headers name them (`…_text = "…"`): a
// capitalised sentence reaches a view as it is, so each has its words in both
// languages; lower-case ones are matched or kinds, never shown.
const CORE_HEADERS = Object.values(
  import.meta.glob("../../../app/include/**/*.hpp", { query: "?raw", import: "default", eager: true }),
) as string[];

function coreSentences(): string[] {
  return CORE_HEADERS.flatMap((code) =>
    [...code.matchAll(/constexpr std::string_view \w+_text\s*=\s*"((?:[^"\\]|\\.)*)";/g)]
      .map((found) => found[1])
      .filter((said) => /^[A-Z].*[.!?]$/.test(said)));
}

describe("the core's sentences", () => {
  beforeAll(() => initTexts("en"));
  const english = new Map(leaves(en));
  const chinese = new Map(leaves(zh));
  const said = coreSentences();

  it("are found in the core's headers", () => {
    expect(said).toEqual(expect.arrayContaining(["No update server is set for this build.", "Not a recording Velk kept."]));
  });

  it.each(said)("%s is worded in both languages", (sentence) => {
    const key = CORE_SENTENCES[sentence];
    expect(key, "a text for the core's sentence").toBeDefined();
    expect(english.get(key)).toBe(sentence);
    expect(chinese.get(key)).toMatch(CJK);
  });

  it.each(Object.entries(CORE_SENTENCES))("%s is shown in Chinese as %s says", (sentence, key) => {
    expect(coreSentence(sentence, "zh")).toBe(chinese.get(key));
    expect(coreSentence(sentence, "en")).toBe(sentence);
  });

  it("leaves any other text as it is", () => {
    expect(coreSentence("chosen model not answering: no model answers here", "zh")).toBe("chosen model not answering: no model answers here");
  });
});

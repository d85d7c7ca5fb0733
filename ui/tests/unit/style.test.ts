// The views colour themselves through the style sheet's variables: a name the
// sheet does not define falls back to nothing and leaves its mark unseen.
/// <reference types="vite/client" />
import { describe, expect, it } from "vitest";
import sheet from "../../src/style.css?raw";

const SOURCES = Object.entries(
  import.meta.glob("../../src/**/*.{ts,tsx,css}", { query: "?raw", import: "default", eager: true }),
).map(([path, code]) => [path.replace("../../src/", ""), code as string] as const);
const defined = new Set([...sheet.matchAll(/(--[\w-]+)\s*:/g)].map((match) => match[1]));

describe("style sheet", () => {
  it("defines every variable the views use", () => {
    const missing = SOURCES.flatMap(([name, code]) =>
      [...code.matchAll(/var\((--[\w-]+)/g)].map((match) => match[1])
        .filter((variable) => !defined.has(variable)).map((variable) => `${name}: ${variable}`));
    expect([...new Set(missing)]).toEqual([]);
    expect(SOURCES.length).toBeGreaterThan(50);
  });
});

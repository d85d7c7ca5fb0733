import { beforeAll, describe, expect, it } from "vitest";
import { initTexts } from "../../src/i18n";
import { FileDashboardStore } from "../../src/library/dashboard";
import {
  barPercent, capitalised, derive, groupCountLine, progressBar, progressLine, pulse, recognitionLine, sameFigures, scanUnderWay, strip, tagTiles,
  trackingLine, type IndexStatus, type KnowledgeStats,
} from "../../src/library/rules";

const stats = (extra: Partial<KnowledgeStats> = {}): KnowledgeStats =>
  ({ total_files: 0, total_web_pages: 0, total_chat_threads: 0, data_sources: [], recent_files: [], ...extra });
beforeAll(() => initTexts("en"));

const folder = { path: "/home/me/Documents", enabled: true, source: "manual" };

describe("derived states", () => {
  const board = (total_files: number) => ({ totals: { total_files, total_size_bytes: 0 } });
  it.each([
    [true, [], undefined, undefined, { files: 0, hasSources: false, hasContent: false, empty: false, warming: false }],
    [false, [], stats(), undefined, { files: 0, hasSources: false, hasContent: false, empty: true, warming: false }],
    [false, [folder], stats(), undefined, { files: 0, hasSources: true, hasContent: false, empty: false, warming: true }],
    [false, [], stats({ data_sources: [folder], total_web_pages: 2 }), undefined, { files: 0, hasSources: true, hasContent: true, empty: false, warming: false }],
    // The statistics read before the folder's files landed; the dashboard read after.
    [false, [folder], stats(), board(7), { files: 7, hasSources: true, hasContent: true, empty: false, warming: false }],
    [false, [folder], stats({ total_files: 8 }), board(7), { files: 7, hasSources: true, hasContent: true, empty: false, warming: false }],
    [false, [folder], stats({ total_files: 3 }), board(0), { files: 0, hasSources: true, hasContent: false, empty: false, warming: true }],
  ] as const)("loading %s with sources %j, %j and dashboard %j", (loading, sources, known, dashboard, derived) => {
    expect(derive(loading, [...sources], known, dashboard)).toEqual(derived);
  });
});

describe("pulse wording", () => {
  const ready = { files: 12, hasSources: true, hasContent: true, empty: false, warming: false };
  const empty = { files: 0, hasSources: false, hasContent: false, empty: true, warming: false };
  const warming = { files: 0, hasSources: true, hasContent: false, empty: false, warming: true };
  it.each([
    ["error", empty, "", "Start by choosing a folder"],
    ["error", ready, "disk gone", "Indexing attention needed", "disk gone"],
    ["error", ready, "", "Indexing attention needed", "The indexer reported a failure. Check your configured folders and try another refresh after the next scan cycle."],
    ["complete", warming, "", "Indexing pass completed"],
    ["scanning", ready, "", "Scanning your files"],
    ["idle", warming, "", "Folders are connected. Waiting for searchable content."],
    ["idle", ready, "", "Ready to search.", "Search is ready across 12 indexed files and 3 saved chats."],
  ] as const)("%s with %j", (status, derived, message, heading, line?: string) => {
    const words = pulse(status, derived, message, stats({ total_files: 9, total_chat_threads: 3 }));
    expect(words.heading).toBe(heading);
    if (line) expect(words.line).toBe(line);
  });

  it.each([
    [1, "Tracking 1 folder"],
    [3, "Tracking 3 folders"],
  ])("%i folders read %j", (count, line) => {
    expect(trackingLine(count)).toBe(line);
  });

  it.each([
    [{ percentage: 130, files_scanned: 10, files_indexed: 10 }, "scanning", 100, "Read 10 of 10 files so far."],
    [{ percentage: -4, files_scanned: 5, files_indexed: 10 }, "scanning", 0, "Read 10 of 10 files so far."],
    [{ percentage: 42.6, files_scanned: 20, files_indexed: 7 }, "scanning", 43, "Read 7 of 20 files so far."],
    [{ percentage: 100, files_scanned: 20, files_indexed: 20 }, "complete", 100, "20 files ready to search."],
    // One of those read was a link that leads nowhere: 19 are catalogued.
    [{ percentage: 100, files_scanned: 20, files_indexed: 20 }, "complete", 100, "19 files ready to search.", 19],
  ] as const)("progress %j while %s", (progress, status, bar, line, files: number = 20) => {
    expect(progressBar(progress)).toBe(bar);
    expect(progressLine(progress, status, files)).toBe(line);
  });

  it.each([
    [{ percentage: 0, files_scanned: 0, files_indexed: 0 }, false],
    [{ percentage: 50, files_scanned: 8, files_indexed: 4 }, true],
    [{ percentage: 100, files_scanned: 8, files_indexed: 8 }, false],
    [{ percentage: 75, files_scanned: 8, files_indexed: 6, errors: 2 }, false],
    [{ percentage: 0, files_scanned: 8, files_indexed: 0, files_validated: 7 }, true],
    [{ percentage: 0, files_scanned: 8, files_indexed: 1, files_validated: 7 }, false],
  ] as const)("figures %j mean a scan under way: %s", (progress, underWay) => {
    expect(scanUnderWay(progress)).toBe(underWay);
  });

  it.each([
    [{ files_scanned: 8, files_indexed: 8 }, { files_scanned: 8, files_indexed: 8 }, true],
    [{ files_scanned: 8, files_indexed: 8 }, { files_scanned: 9, files_indexed: 8 }, false],
    [{ files_scanned: 8, files_indexed: 7 }, { files_scanned: 8, files_indexed: 8 }, false],
    [{ files_scanned: 8, files_indexed: 0, files_validated: 8 }, { files_scanned: 8, files_indexed: 0 }, false],
    [{ files_scanned: 8, files_indexed: 6, errors: 2 }, { files_scanned: 8, files_indexed: 6, errors: 1 }, false],
  ] as const)("figures %j then %j stand still: %s", (before, after, still) => {
    expect(sameFigures({ percentage: 0, ...before }, { percentage: 0, ...after })).toBe(still);
  });

  it.each([
    [true, true, "green"],
    [true, false, "amber"],
    [false, true, "red"],
  ] as const)("recognition available %s, PDF ready %s is %s", (available, pdfium_ready, tone) => {
    expect(recognitionLine({ available, pdfium_ready }).tone).toBe(tone);
  });
});

describe("dashboard rules", () => {
  const row = (key: string, count: number) => ({ key, label: key, count, size_bytes: 0 });
  it("keeps the earlier row on equal counts and the strictly higher one otherwise", () => {
    const tiles = tagTiles({
      kinds: [row("receipt", 3), row("scan", 0), row("book", 1)],
      origins: [row("camera", 5), row("book", 2)],
      user_tags: [row("receipt", 3), row("trip", 4)],
    });
    expect(tiles.map((tile) => [tile.key, tile.count, tile.yours])).toEqual([
      ["camera", 5, false], ["trip", 4, true], ["receipt", 3, false], ["book", 2, false],
    ]);
  });

  it.each([
    [5, 10, [5, 3], 50],
    [30, 10, [30, 3], 100],
    [0, 0, [0], 1.5],
    [1, 1000, [1], 1.5],
  ])("a count of %i against %i among %j is %f%% wide", (count, denominator, counts, percent) => {
    expect(barPercent(count, denominator, counts)).toBe(percent);
  });

  it.each([
    [500, "500+ files"],
    [499, "499 files"],
    [0, "0 files"],
  ])("a group of %i reads %j", (count, line) => {
    expect(groupCountLine(count)).toBe(line);
  });

  it("capitalises the first letter of each word", () => {
    expect(capitalised("copies of tax return.pdf")).toBe("Copies Of Tax Return.pdf");
  });
});

describe("index status strip", () => {
  const status = (extra: Partial<IndexStatus> = {}): IndexStatus => ({
    files: 1200, content_with_text: 900, queue_extract: 0, queue_ocr: 0, queue_enrich: 0, queue_embed_text: 0,
    queue_embed_image: 0, unread: [], index_bytes: 5 * 1024 * 1024, managed_bytes: 2 * 1024 ** 3, ...extra,
  });
  it.each([
    [status(), [], { indexing: false, progress: "", size: "· 5.0 MB of index for 2.0 GB managed" }],
    [status({ queue_ocr: 4, queue_embed_image: 1 }), [], { indexing: true, progress: "· still indexing (5 to go)" }],
    [status(), ["embed"], { indexing: true, progress: "· still indexing…" }],
    [status({ managed_bytes: 0 }), [], { size: "" }],
    [status({ index_bytes: null }), [], { size: "" }],
    [status({ index_bytes: 20 * 1024 * 1024 }), [], { size: "· 20 MB of index for 2.0 GB managed" }],
    [status({ unread: [["no_reader", 12], ["waiting_for_ocr", 3]] }), [], { unread: "· 12 no reader for this format yet, 3 not read yet — waiting for OCR" }],
    [status({ queue_extract: 7, not_running: [{ service: "scanner", message: "database is locked" }] }), ["extract"],
      { indexing: false, stopped: "Scanner is not running (database is locked); Velk keeps trying.", progress: "" }],
    [status(), [], { stopped: "" }],
    [status({ waiting_for_model: 48 }), [], { indexing: false, progress: "", meaningWaits: true }],
    [status({ waiting_for_model: 6, queue_enrich: 2 }), [], { indexing: true, progress: "· still indexing (2 to go)", meaningWaits: true }],
    [status({ waiting_for_model: 0 }), [], { meaningWaits: false }],
    [status(), [], { meaningWaits: false }],
  ] as const)("%j with working stages %j", (known, working, shown) => {
    const result = strip(known, new Set(working));
    expect(result).toMatchObject(shown);
    expect(result.text).toBe(`${(900).toLocaleString()} of ${(1200).toLocaleString()} files have searchable text`);
  });
});

describe("file dashboard store", () => {
  // Each call of the command waits for the test to answer it.
  const answered = () => {
    const calls: { args: unknown; answer: (value: unknown) => void; fail: (why: unknown) => void }[] = [];
    const invoke = (_cmd: string, args?: Record<string, unknown>) =>
      new Promise<unknown>((answer, fail) => calls.push({ args, answer, fail }));
    return { calls, invoke };
  };
  const dashboard = (files: number) => ({ totals: { total_files: files, total_size_bytes: files * 10 } });
  const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

  it.each([
    ["one re-read while reading", ["reread"], 2],
    ["several re-reads while reading", ["reread", "refetch", "reread"], 2],
    ["views that show at once share one answer", ["refetch", "refetch"], 1],
    ["nothing asked while reading", [], 1],
  ] as const)("%s", async (_, asks, fetches) => {
    const { calls, invoke } = answered();
    const store = new FileDashboardStore("all", invoke);
    store.refetch();
    for (const ask of asks) store[ask]();
    calls[0].answer(dashboard(0));
    await settled();
    if (fetches > 1) calls[1].answer(dashboard(48));
    await settled();
    expect(calls).toHaveLength(fetches);
    expect(calls.every((call) => (call.args as { deviceId: unknown }).deviceId === null)).toBe(true);
    expect(store.snapshot()).toEqual({ data: dashboard(fetches > 1 ? 48 : 0), error: "", loading: false });
  });

  it("keeps the data and shows the failure of a later fetch", async () => {
    const { calls, invoke } = answered();
    const store = new FileDashboardStore("device-2", invoke);
    store.refetch();
    calls[0].answer(dashboard(5));
    await settled();
    store.refetch();
    calls[1].fail("Could not load totals.");
    await settled();
    expect((calls[1].args as { deviceId: unknown }).deviceId).toBe("device-2");
    expect(store.snapshot()).toMatchObject({ data: dashboard(5), loading: false });
    expect(store.snapshot().error).not.toBe("");
  });
});

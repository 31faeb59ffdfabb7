import { describe, expect, it } from "vitest";
import type { Page } from "../../types";
import { type PagedOptions, PagedList } from "./pagedList";

/** A command whose answers the test hands out, in any order. */
function fakeCommand() {
  const calls: { query: string; offset: number; answer(page: Page<string>): Promise<void>; fail(): Promise<void> }[] =
    [];
  const fetcher = (query: string) => (offset: number) =>
    new Promise<Page<string>>((resolve, reject) => {
      calls.push({
        query,
        offset,
        answer: async (page) => {
          resolve(page);
          await new Promise((r) => setTimeout(r, 0));
        },
        fail: async () => {
          reject("crawl data not found");
          await new Promise((r) => setTimeout(r, 0));
        },
      });
    });
  return { calls, fetcher };
}

const rows = (from: number, n: number) => Array.from({ length: n }, (_, i) => `r${from + i}`);
const pageChanges: PagedOptions = { keepFirstTotal: true, clearOnReload: false };
const issueRows: PagedOptions = { keepFirstTotal: false, clearOnReload: true };

describe("load more", () => {
  it("asks once while a page is under way; later presses go on from the rows loaded", async () => {
    const command = fakeCommand();
    const list = new PagedList<string>(pageChanges);
    list.reload(command.fetcher("q"), "pair");
    list.loadMore(); // the first page is not there yet
    expect(command.calls).toHaveLength(1);
    await command.calls[0].answer({ total: 5, rows: rows(0, 2) });

    list.loadMore();
    list.loadMore();
    list.loadMore();
    expect(command.calls.map((c) => c.offset)).toEqual([0, 2]);
    await command.calls[1].answer({ total: 5, rows: rows(2, 2) });
    list.loadMore();
    expect(command.calls.map((c) => c.offset)).toEqual([0, 2, 4]);
    await command.calls[2].answer({ total: 5, rows: rows(4, 1) });
    expect(list.state.rows).toEqual(rows(0, 5));
    list.loadMore(); // everything is loaded
    expect(command.calls).toHaveLength(3);
  });

  it.each([
    ["page changes keep the first total", pageChanges, 5],
    ["issue rows take the newest total", issueRows, 7],
  ])("%s", async (_, options, total) => {
    const command = fakeCommand();
    const list = new PagedList<string>(options);
    list.reload(command.fetcher("q"), "pair");
    await command.calls[0].answer({ total: 5, rows: rows(0, 2) });
    list.loadMore();
    await command.calls[1].answer({ total: 7, rows: rows(2, 2) });
    expect(list.state).toMatchObject({ rows: rows(0, 4), total });
  });

  it("a failed further page changes nothing and can be pressed again", async () => {
    const command = fakeCommand();
    const list = new PagedList<string>(pageChanges);
    list.reload(command.fetcher("q"), "pair");
    await command.calls[0].answer({ total: 5, rows: rows(0, 2) });
    const before = list.state;
    list.loadMore();
    await command.calls[1].fail();
    expect(list.state).toBe(before);
    list.loadMore();
    expect(command.calls.map((c) => c.offset)).toEqual([0, 2, 2]);
  });
});

describe("superseded answers", () => {
  it("a first page answered after a newer query is dropped, whatever the order", async () => {
    const command = fakeCommand();
    const list = new PagedList<string>(pageChanges);
    list.reload(command.fetcher("added"), "pair");
    list.reload(command.fetcher("removed"), "pair");
    await command.calls[1].answer({ total: 1, rows: ["removed"] });
    await command.calls[0].answer({ total: 1, rows: ["added"] });
    expect(list.state).toMatchObject({ rows: ["removed"], total: 1, loaded: true });
  });

  it("a further page of an earlier query is dropped, and does not block the new query's own", async () => {
    const command = fakeCommand();
    const list = new PagedList<string>(pageChanges);
    list.reload(command.fetcher("old"), "pair");
    await command.calls[0].answer({ total: 400, rows: rows(0, 200) });
    list.loadMore();
    list.reload(command.fetcher("new"), "pair");
    await command.calls[2].answer({ total: 300, rows: rows(1000, 200) });
    await command.calls[1].answer({ total: 400, rows: rows(200, 200) });
    expect(list.state.rows).toEqual(rows(1000, 200));
    list.loadMore();
    expect(command.calls.at(-1)).toMatchObject({ query: "new", offset: 200 });
  });

  it("an error of an earlier query does not land on the newer one", async () => {
    const command = fakeCommand();
    const list = new PagedList<string>(issueRows);
    list.reload(command.fetcher("a"));
    list.reload(command.fetcher("b"));
    await command.calls[0].fail();
    expect(list.state).toMatchObject({ loaded: false, error: null });
    await command.calls[1].fail();
    expect(list.state).toMatchObject({ loaded: true, error: "crawl data not found" });
  });

  it("rows stay while the same scope reloads, and go at once for another scope", async () => {
    const command = fakeCommand();
    const list = new PagedList<string>(pageChanges);
    list.reload(command.fetcher("a"), "1|2");
    await command.calls[0].answer({ total: 1, rows: ["a"] });
    list.reload(command.fetcher("b"), "1|2");
    expect(list.state).toMatchObject({ scope: "1|2", rows: ["a"], loaded: false });
    list.reload(command.fetcher("c"), "3|2");
    expect(list.state).toMatchObject({ scope: "3|2", rows: [], loaded: false });
  });

  it("after drop nothing lands", async () => {
    const command = fakeCommand();
    const list = new PagedList<string>(issueRows);
    list.reload(command.fetcher("a"));
    list.drop();
    await command.calls[0].answer({ total: 1, rows: ["a"] });
    expect(list.state.rows).toEqual([]);
  });
});

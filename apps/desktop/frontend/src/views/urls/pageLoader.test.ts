import { describe, expect, it } from "vitest";
import { type PageAnswer, PageLoader } from "./pageLoader";

/** A command whose answers the test hands out, in any order. */
function fakeCommand() {
  const calls: { query: string; page: number; answer(total: number): void; fail(text: string): void }[] = [];
  let query = "a";
  const fetchFor = (q: string) => (page: number) =>
    new Promise<PageAnswer<string>>((resolve, reject) => {
      calls.push({
        query: q,
        page,
        answer: (total) => resolve({ total, rows: [`${q}${page}`] }),
        fail: (text) => reject(text),
      });
    });
  return {
    calls,
    setQuery(q: string) {
      query = q;
      return fetchFor(query);
    },
    fetch: () => fetchFor(query),
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("page loader", () => {
  it("requests each page once while it is in flight, and only pages not loaded", async () => {
    const command = fakeCommand();
    const loader = new PageLoader(command.fetch());
    loader.reset();
    loader.ensure(0, 2);
    loader.request(1);
    expect(command.calls.map((c) => c.page)).toEqual([0, 1, 2]);
    command.calls[0].answer(1000);
    await settle();
    expect(loader.total).toBe(1000);
    expect(loader.pages.get(0)).toEqual(["a0"]);
    expect([...loader.inFlight]).toEqual([1, 2]);
    loader.ensure(0, 3);
    expect(command.calls.map((c) => c.page)).toEqual([0, 1, 2, 3]);
  });

  it.each([
    ["an old answer", (c: { answer(t: number): void }) => c.answer(5)],
    ["an old failure", (c: { fail(t: string): void }) => c.fail("old crawl is gone")],
  ])("drops %s after a reset and keeps the current slot in flight", async (_name, settleOld) => {
    const command = fakeCommand();
    const loader = new PageLoader(command.fetch());
    loader.reset(); // query a, page 0
    loader.reset(command.setQuery("b")); // query b, page 0 again
    expect(command.calls.map((c) => c.query + c.page)).toEqual(["a0", "b0"]);

    settleOld(command.calls[0] as never);
    await settle();
    expect(loader.total).toBe(0);
    expect(loader.pages.size).toBe(0);
    expect(loader.error).toBeNull();
    // The old completion did not free page 0 of the current query.
    expect(loader.inFlight.has(0)).toBe(true);
    loader.ensure(0, 0);
    expect(command.calls).toHaveLength(2);

    command.calls[1].answer(42);
    await settle();
    expect(loader.total).toBe(42);
    expect(loader.pages.get(0)).toEqual(["b0"]);
    expect(loader.inFlight.size).toBe(0);
  });

  it("shows a current failure, asks nothing more, and clears it on the next reset", async () => {
    const command = fakeCommand();
    let changes = 0;
    const loader = new PageLoader(command.fetch(), () => changes++);
    loader.reset();
    command.calls[0].fail("crawl data not found");
    await settle();
    expect(loader.error).toBe("crawl data not found");
    expect(loader.inFlight.size).toBe(0);
    loader.ensure(0, 3);
    expect(command.calls).toHaveLength(1);

    const before = changes;
    loader.reset(command.setQuery("other crawl"));
    expect(loader.error).toBeNull();
    expect(changes).toBeGreaterThan(before);
    command.calls[1].answer(3);
    await settle();
    expect(loader.pages.get(0)).toEqual(["other crawl0"]);
  });

  it("treats a command that throws at once as a failure", async () => {
    const loader = new PageLoader<string>(() => {
      throw new Error("bad arguments");
    });
    loader.reset();
    await settle();
    expect(loader.error).toBe("bad arguments");
  });
});

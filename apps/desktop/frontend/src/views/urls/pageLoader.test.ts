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
  // Steps: ["ensure", first, last] as the grid scrolls; ["answer", page] or
  // ["fail", page] for the request of that page. Reset asks for page 0 first.
  type Step = ["ensure", number, number] | ["answer", number] | ["fail", number];
  it.each<[string, Step[], number[], number[]]>([
    ["the pages of one range one after another", [["answer", 0], ["ensure", 0, 2], ["answer", 1]], [0, 1, 2], [2]],
    [
      "a keyboard End: only the last wanted page after the one out",
      [["ensure", 1, 1], ["ensure", 2, 3], ["ensure", 4998, 4999], ["answer", 0]],
      [0, 4998],
      [4998],
    ],
    [
      "a drag: pages passed while a request is out are never asked",
      [["answer", 0], ["ensure", 10, 10], ["ensure", 20, 21], ["ensure", 30, 30], ["answer", 10], ["ensure", 40, 40]],
      [0, 10, 30],
      [30],
    ],
    [
      "back to a page that is out: asked once",
      [["ensure", 7, 7], ["ensure", 0, 0], ["answer", 0]],
      [0],
      [],
    ],
    [
      "loaded pages are skipped, and nothing is asked once all are loaded",
      [["answer", 0], ["ensure", 0, 1], ["answer", 1], ["ensure", 0, 1]],
      [0, 1],
      [],
    ],
    [
      "a failure stops the wanted pages",
      [["ensure", 3, 4], ["fail", 0], ["ensure", 5, 5]],
      [0],
      [],
    ],
  ])("keeps one request out: %s", async (_name, steps, requested, inFlight) => {
    const command = fakeCommand();
    const loader = new PageLoader(command.fetch());
    loader.reset();
    for (const step of steps) {
      if (step[0] === "ensure") {
        loader.ensure(step[1], step[2]);
        continue;
      }
      const call = command.calls.find((c) => c.page === step[1]);
      if (!call) throw new Error(`page ${step[1]} was not requested`);
      if (step[0] === "answer") call.answer(1_000_000);
      else call.fail("crawl data not found");
      await settle();
      expect(loader.inFlight.size).toBeLessThanOrEqual(1);
    }
    expect(command.calls.map((c) => c.page)).toEqual(requested);
    expect([...loader.inFlight]).toEqual(inFlight);
  });

  it("asks for the wanted page after the one out, and shows both", async () => {
    const command = fakeCommand();
    const loader = new PageLoader(command.fetch());
    loader.reset();
    loader.ensure(5, 5);
    command.calls[0].answer(1000);
    await settle();
    expect(loader.total).toBe(1000);
    expect(loader.pages.get(0)).toEqual(["a0"]);
    expect(command.calls.map((c) => c.page)).toEqual([0, 5]);
    command.calls[1].answer(1000);
    await settle();
    expect(loader.pages.get(5)).toEqual(["a5"]);
    expect(loader.inFlight.size).toBe(0);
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

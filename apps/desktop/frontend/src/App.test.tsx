// @vitest-environment happy-dom
import { act, StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { type BridgeEvent, setTransport, type Transport } from "./bridge";
import { LIVE_BEAT_MS } from "./liveEntries";
import type { Crawl, CrawlProgress, Project, RecentFetch } from "./types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const project = (id: number, name: string): Project => ({
  id,
  name,
  start_url: `https://${name}/`,
  config_json: '{"max_urls":100}',
  keep_crawls: 10,
});

const crawl = (id: number, projectId: number, outcome: Crawl["outcome"]): Crawl => ({
  id, project_id: projectId, number: 1, started_at: 0, finished_at: outcome === "running" ? null : 1000, outcome,
  crawled: 3, errors: 0, pinned: false, data_deleted: false, summary: null,
});

/** The application as the page sees it: answers per command, events on demand. */
function fakeApplication(crawls: Map<number, Crawl[]>, listened: (event: string) => Promise<void> = async () => {}) {
  const log: string[] = [];
  const handlers = new Map<string, Set<(e: BridgeEvent) => void>>();
  const active = (event: string) => handlers.get(event)?.size ?? 0;
  let subscribedAtFirstLoad: number[] | null = null;
  const transport: Transport = {
    async invoke(command, args) {
      log.push(command);
      switch (command) {
        case "list_projects":
          subscribedAtFirstLoad ??= [active("crawl-progress"), active("crawl-finished")];
          return [project(1, "a.test"), project(2, "b.test")];
        case "list_crawls":
          return crawls.get(args.projectId as number) ?? [];
        case "storage_usage":
          return { bytes: 2048, warn_bytes: 1 << 30 };
        case "plugin:updater|check":
          return null;
        default:
          throw `command ${command} not found`;
      }
    },
    async listen(event, handler) {
      log.push(`listen ${event}`);
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      set.add(handler);
      try {
        await listened(event);
      } catch (error) {
        set.delete(handler);
        throw error;
      }
      return () => {
        set.delete(handler);
      };
    },
  };
  return {
    log,
    transport,
    active,
    subscribedAtFirstLoad: () => subscribedAtFirstLoad,
    emit(event: string, payload: unknown) {
      for (const handler of handlers.get(event) ?? []) handler({ event, payload });
    },
  };
}

let root: Root | null = null;

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => {});
}

async function mount() {
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () =>
    root!.render(
      <StrictMode>
        <App />
      </StrictMode>,
    ),
  );
  await settle();
  return container;
}

afterEach(async () => {
  vi.useRealTimers();
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setTransport(null);
});

function button(container: HTMLElement, text: string): HTMLButtonElement {
  const found = [...container.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

describe("the frame's crawl events", () => {
  it("are subscribed once, before the first load, in strict mode too, and kept across projects", async () => {
    const crawls = new Map([[1, [crawl(10, 1, "running")]]]);
    const app = fakeApplication(crawls);
    setTransport(app.transport);
    const container = await mount();

    expect(app.subscribedAtFirstLoad()).toEqual([1, 1]);
    expect(app.log.filter((c) => c === "list_projects")).toHaveLength(1);
    const listens = app.log.filter((c) => c.startsWith("listen")).length;

    await act(async () => button(container, "b.test").click());
    await settle();
    await act(async () => button(container, "a.test").click());
    await settle();
    expect(app.log.filter((c) => c.startsWith("listen")).length).toBe(listens);
    expect([app.active("crawl-progress"), app.active("crawl-finished")]).toEqual([1, 1]);
  });

  it("show a crawl that a loaded list has running as live, until its end arrives for another project", async () => {
    const crawls = new Map([[1, [crawl(10, 1, "running")]]]);
    const app = fakeApplication(crawls);
    setTransport(app.transport);
    const container = await mount();

    // A crawl in its closing analysis sends no progress: the list alone tells.
    expect(container.querySelector(".toolbar")!.textContent).toContain("Pause");
    expect(container.querySelector(".statusbar")!.textContent).toContain("● Crawling");

    await act(async () => button(container, "b.test").click());
    await settle();
    crawls.set(1, [crawl(10, 1, "completed")]);
    await act(async () => app.emit("crawl-finished", { crawl_id: 10, project_id: 1, outcome: "completed" }));
    await settle();
    expect(container.querySelectorAll(".dot-live")).toHaveLength(0);

    await act(async () => button(container, "a.test").click());
    await settle();
    expect(button(container, "Crawl")).toBeTruthy();
    expect(container.querySelector(".statusbar")!.textContent).toBe("Crawl #1 · completed · 3 URLs · 0 errors · 1s");
  });

  it("say why a resumed crawl stays paused", async () => {
    const crawls = new Map([[1, [crawl(10, 1, "running")]]]);
    const app = fakeApplication(crawls);
    setTransport(app.transport);
    const container = await mount();
    crawls.set(1, [crawl(10, 1, "paused")]);
    const why = "The crawl could not be resumed and stays paused: IO Error: Could not set lock on file";
    await act(async () => app.emit("crawl-finished", { crawl_id: 10, project_id: 1, outcome: "paused", error: why }));
    await settle();
    expect(container.querySelector(".statusbar")!.textContent).toContain(why);
    expect(button(container, "Resume")).toBeTruthy();
  });
});

describe("the frame's subscriptions when it goes", () => {
  it("end, each on its own, whether they resolve before, after, or not at all", async () => {
    let open!: () => void;
    const late = new Promise<void>((resolve) => (open = resolve));
    const cases: { name: string; listened: (event: string) => Promise<void>; after?: () => void }[] = [
      { name: "resolved", listened: async () => {} },
      // The frame goes before the event stream is open.
      { name: "resolved late", listened: () => late, after: () => open() },
      // One subscription fails: the other one must still end.
      {
        name: "one failed",
        listened: async (event) => {
          if (event === "crawl-finished") throw "no events";
        },
      },
    ];
    for (const c of cases) {
      const app = fakeApplication(new Map(), c.listened);
      setTransport(app.transport);
      await mount();
      await act(async () => root!.unmount());
      root = null;
      c.after?.();
      await settle();
      expect([app.active("crawl-progress"), app.active("crawl-finished")], c.name).toEqual([0, 0]);
      setTransport(null);
    }
  });
});

describe("the live beat", () => {
  const fetch = (path: string): RecentFetch => ({
    url: `https://a.test${path}`, internal: true, status: 200, outcome: "fetched", content_type: "text/html",
    title: null, ttfb_ms: 3, size_bytes: 100,
  });
  const progress = (crawled: number, recent: RecentFetch[]): CrawlProgress => ({
    crawled, pending: 5, internal_discovered: crawled + 5, errors: 0, retries: 0, traps_skipped: 0, elapsed_ms: 2000,
    statuses: { s2xx: crawled, s3xx: 0, s4xx: 0, s5xx: 0, failed: 0 }, recent,
  });

  it("draws a crawl's first progress at once, later progress once a beat, and stops with the crawl", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const crawls = new Map([[1, [crawl(10, 1, "running")]]]);
    const app = fakeApplication(crawls);
    setTransport(app.transport);
    const container = await mount();
    const shown = () => ({
      crawled: container.querySelector(".live-big")?.textContent,
      status: container.querySelector(".statusbar")!.textContent,
      rows: [...container.querySelectorAll(".live-table tbody tr")].map((r) => r.textContent!.slice(3, 5)),
      fresh: [...container.querySelectorAll(".live-table tbody tr.live-new")].length,
      beat: container.querySelector(".app")!.getAttribute("data-beat"),
    });
    const beat = async () => {
      await act(async () => vi.advanceTimersByTime(LIVE_BEAT_MS));
    };
    const report = async (crawled: number, recent: RecentFetch[]) => {
      await act(async () => app.emit("crawl-progress", { crawl_id: 10, project_id: 1, progress: progress(crawled, recent) }));
    };

    expect(container.querySelector(".view")!.textContent).toContain("Starting the crawl…");
    expect(shown().beat).toBe("0");

    await report(2, [fetch("/a"), fetch("/b")]);
    expect(shown()).toMatchObject({ crawled: "2", rows: ["/b", "/a"], fresh: 2 });
    expect(shown().status).toContain("2 crawled");

    // Two more reports within the beat: nothing moves until it comes.
    await report(3, [fetch("/c")]);
    await report(4, [fetch("/d")]);
    expect(shown()).toMatchObject({ crawled: "2", rows: ["/b", "/a"], beat: "0" });
    expect(shown().status).toContain("2 crawled");
    await beat();
    expect(shown()).toMatchObject({ crawled: "4", rows: ["/d", "/c", "/b", "/a"], fresh: 2, beat: "1" });
    expect(shown().status).toContain("4 crawled");

    // A beat without news ends the highlight and moves the pulse on.
    await beat();
    expect(shown()).toMatchObject({ crawled: "4", fresh: 0, beat: "2" });

    crawls.set(1, [crawl(10, 1, "completed")]);
    await act(async () => app.emit("crawl-finished", { crawl_id: 10, project_id: 1, outcome: "completed" }));
    await settle();
    expect(shown().beat).toBeNull();
    expect(container.querySelector(".live-big")).toBeNull();
  });
});

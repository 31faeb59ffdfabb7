// @vitest-environment happy-dom
import { act, StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { type BridgeEvent, setTransport, type Transport } from "./bridge";
import type { Crawl, Project } from "./types";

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

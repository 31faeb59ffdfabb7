import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import {
  Channel,
  commands,
  errorText,
  type EventSourceLike,
  httpTransport,
  isViewable,
  onCrawlProgress,
  openInBrowser,
  setTransport,
  type Transport,
  windowTransport,
} from "./bridge";

function recordingTransport() {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const transport: Transport = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      return null;
    },
    listen: async () => () => {},
  };
  return { calls, transport };
}

describe("command wrappers", () => {
  const { calls, transport } = recordingTransport();
  beforeAll(() => setTransport(transport));
  afterAll(() => setTransport(null));
  afterEach(() => {
    calls.length = 0;
  });

  const cfg = { start_url: "https://a.test/" };
  const table: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["listProjects", () => commands.listProjects(), "list_projects", {}],
    ["createProject", () => commands.createProject("https://a.test/"), "create_project", { startUrl: "https://a.test/" }],
    ["updateProject", () => commands.updateProject(3, "A", cfg, 7), "update_project",
      { projectId: 3, name: "A", config: cfg, keepCrawls: 7 }],
    ["deleteProject", () => commands.deleteProject(3), "delete_project", { projectId: 3 }],
    ["setCrawlPinned", () => commands.setCrawlPinned(3, 9, true), "set_crawl_pinned",
      { projectId: 3, crawlId: 9, pinned: true }],
    ["listCrawls", () => commands.listCrawls(3), "list_crawls", { projectId: 3 }],
    ["startCrawl", () => commands.startCrawl(3), "start_crawl", { projectId: 3 }],
    ["stopCrawl", () => commands.stopCrawl(9), "stop_crawl", { crawlId: 9 }],
    ["pauseCrawl", () => commands.pauseCrawl(9), "pause_crawl", { crawlId: 9 }],
    ["resumeCrawl", () => commands.resumeCrawl(9, false), "resume_crawl", { crawlId: 9, finish: false }],
    ["storageUsage", () => commands.storageUsage(), "storage_usage", {}],
    ["chromiumStatus", () => commands.chromiumStatus(), "chromium_status", {}],
    ["installChromium", () => commands.installChromium(), "install_chromium", {}],
    ["ruleDoc", () => commands.ruleDoc("missing-title"), "rule_doc", { id: "missing-title" }],
    ["findingRules", () => commands.findingRules(3, "open"), "finding_rules", { projectId: 3, filter: "open" }],
    ["findings", () => commands.findings(3, null, "all", 50, 25), "list_findings",
      { projectId: 3, rule: null, filter: "all", offset: 50, limit: 25 }],
    ["setFindingStatus", () => commands.setFindingStatus(3, [1, 2], "ignored"), "set_finding_status",
      { projectId: 3, ids: [1, 2], status: "ignored" }],
    ["overview", () => commands.overview(9), "crawl_overview", { crawlId: 9 }],
    ["issues", () => commands.issues(9), "crawl_issues", { crawlId: 9 }],
    ["issueRows", () => commands.issueRows(9, "r", 0, 100), "crawl_issue_rows",
      { crawlId: 9, rule: "r", offset: 0, limit: 100 }],
    ["crawlSchema", () => commands.crawlSchema(9), "crawl_schema", { crawlId: 9 }],
    ["crawlExtractors", () => commands.crawlExtractors(9), "crawl_extractors", { crawlId: 9 }],
    ["resources", () => commands.resources(9, { view: "all", search: "x", offset: 0, limit: 10 }), "crawl_resources",
      { crawlId: 9, view: "all", search: "x", offset: 0, limit: 10 }],
    ["resources, every query key", () =>
      commands.resources(9, { view: "html", kind: null, extract: ["price"], search: "", sort: "url", desc: true,
        offset: 5, limit: 6 }), "crawl_resources",
      { crawlId: 9, view: "html", kind: null, extract: ["price"], search: "", sort: "url", desc: true, offset: 5,
        limit: 6 }],
    ["resourceKinds", () => commands.resourceKinds(9, "all"), "crawl_resource_kinds", { crawlId: 9, view: "all" }],
    ["resourceDetail", () => commands.resourceDetail(9, "https://a.test/x"), "crawl_resource_detail",
      { crawlId: 9, url: "https://a.test/x" }],
    ["runSql", () => commands.runSql(9, "select 1"), "run_sql", { crawlId: 9, sql: "select 1" }],
    ["generateSitemap", () => commands.generateSitemap(9, "/tmp/s"), "generate_sitemap", { crawlId: 9, path: "/tmp/s" }],
    ["compareSummary", () => commands.compareSummary(4, 9), "compare_summary", { base: 4, target: 9 }],
    ["comparePage", () => commands.comparePage(4, 9, { change: "changed", limit: 5 }), "compare_page",
      { base: 4, target: 9, change: "changed", limit: 5 }],
    ["compareIssueRows", () => commands.compareIssueRows(4, 9, { rule: null, search: "a" }), "compare_issue_rows",
      { base: 4, target: 9, rule: null, search: "a" }],
    ["exportCrawl", () => commands.exportCrawl(9, "pages", "csv", "/tmp/p.csv"), "export_crawl",
      { crawlId: 9, dataset: "pages", format: "csv", path: "/tmp/p.csv" }],
    ["exportFindings", () => commands.exportFindings(3, "xlsx", "/tmp/f.xlsx"), "export_findings",
      { projectId: 3, format: "xlsx", path: "/tmp/f.xlsx" }],
    ["openInBrowser", () => openInBrowser("https://a.test/rules/x"), "plugin:opener|open_url",
      { url: "https://a.test/rules/x" }],
  ];

  it.each(table)("%s sends its command and argument object", async (_name, call, command, args) => {
    await call();
    expect(calls).toHaveLength(1);
    expect(calls[0].command).toBe(command);
    // Strict: a query key the caller left out is absent, not undefined.
    expect(calls[0].args).toStrictEqual(args);
  });

  it("covers all 32 commands", () => {
    const names = new Set(table.map(([, , command]) => command).filter((c) => !c.startsWith("plugin:")));
    expect(names.size).toBe(32);
    expect(Object.keys(commands)).toHaveLength(32);
  });

  it("passes the answer through unchanged", async () => {
    const answer = [{ id: 1, start_url: "https://a.test/" }];
    setTransport({ invoke: async () => answer, listen: async () => () => {} });
    await expect(commands.listProjects()).resolves.toBe(answer);
    setTransport(transport);
  });
});

describe("isViewable", () => {
  it.each([
    ["completed", false, true],
    ["stopped", false, true],
    ["completed", true, false],
    ["stopped", true, false],
    ["running", false, false],
    ["paused", false, false],
    ["failed", false, false],
  ] as const)("%s, data deleted %s: %s", (outcome, data_deleted, expected) => {
    expect(isViewable({ outcome, data_deleted })).toBe(expected);
  });
});

describe("errors as text", () => {
  it.each([
    ["a string", "crawl is still running", "crawl is still running"],
    ["an Error", new Error("Failed to fetch"), "Failed to fetch"],
    ["an object", { code: 1 }, '{"code":1}'],
    ["a number", 42, "42"],
  ])("%s", (_name, value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe("the loopback host transport", () => {
  let server: Server;
  let base: string;
  const seen: { auth?: string; body: string }[] = [];

  beforeAll(async () => {
    server = createServer((req: IncomingMessage, res) => {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        seen.push({ auth: req.headers.authorization, body });
        const { command } = JSON.parse(body) as { command: string };
        if (command === "list_projects") {
          res.writeHead(200, { "Content-Type": "application/json" }).end('[{"id":1,"name":"a.test"}]');
        } else if (command === "stop_crawl") {
          res.writeHead(200).end("null");
        } else if (command === "plugin:opener|open_url") {
          res.writeHead(200, { "X-Marrowlark-Open": "https://docs.example/rules/x" }).end("null");
        } else if (command === "generate_sitemap") {
          res.writeHead(200, { "X-Marrowlark-Download": "/download/aa, /download/bb, /elsewhere" }).end("[9,3]");
        } else if (command === "start_crawl") {
          res.writeHead(422).end("Invalid URL: relative URL without a base: \"x\"");
        } else {
          res.writeHead(403).end();
        }
      });
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

  it("sends the command with the token and reads the JSON answer", async () => {
    const t = httpTransport({ base, token: "s3cret" });
    await expect(t.invoke("list_projects", {})).resolves.toEqual([{ id: 1, name: "a.test" }]);
    await expect(t.invoke("stop_crawl", { crawlId: 4 })).resolves.toBeNull();
    expect(seen.at(-1)).toEqual({ auth: "Bearer s3cret", body: '{"command":"stop_crawl","args":{"crawlId":4}}' });
  });

  it("rejects with the error text, unchanged", async () => {
    const t = httpTransport({ base, token: "s3cret" });
    await expect(t.invoke("start_crawl", { projectId: 1 })).rejects.toBe(
      'Invalid URL: relative URL without a base: "x"',
    );
    await expect(t.invoke("plugin:dialog|open", {})).rejects.toBe("plugin:dialog|open: HTTP 403");
  });

  it("rejects with a string when the host cannot be reached", async () => {
    const t = httpTransport({ base: "http://127.0.0.1:1", token: "s3cret" });
    const failure = await t.invoke("list_projects", {}).catch((e: unknown) => e);
    expect(typeof failure).toBe("string");
    expect(failure).not.toBe("");
  });

  it("opens the tab and fetches the downloads that an answer hands over", async () => {
    const tabs: string[] = [];
    const downloads: string[] = [];
    const t = httpTransport({
      base,
      token: "s 3",
      openTab: (url) => tabs.push(url),
      download: (url) => downloads.push(url),
    });
    await expect(t.invoke("plugin:opener|open_url", { url: "https://docs.example/rules/x" })).resolves.toBeNull();
    expect(tabs).toEqual(["https://docs.example/rules/x"]);
    await expect(t.invoke("generate_sitemap", { crawlId: 1, path: "/d/sitemap.xml" })).resolves.toEqual([9, 3]);
    expect(downloads).toEqual([`${base}/download/aa?token=s%203`, `${base}/download/bb?token=s%203`]);
    await t.invoke("list_projects", {});
    expect(tabs).toHaveLength(1);
    expect(downloads).toHaveLength(2);
  });

  it("sends a channel as its reference", async () => {
    const t = httpTransport({ base, token: "s3cret" });
    const channel = new Channel();
    await t.invoke("stop_crawl", { onEvent: channel });
    expect(JSON.parse(seen.at(-1)!.body).args.onEvent).toBe(channel.id);
    channel.close();
  });
});

class FakeEventSource implements EventSourceLike {
  readyState = 0;
  readonly listeners = new Map<string, ((e: MessageEvent) => void)[]>();
  constructor(readonly url: string) {}
  addEventListener(type: string, listener: (e: MessageEvent) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  emit(type: string, data = "") {
    if (type === "open") this.readyState = 1;
    for (const l of this.listeners.get(type) ?? []) l({ data } as MessageEvent);
  }
  close() {}
}

describe("events over the loopback host", () => {
  it("subscribes once the stream is open and stops on unsubscribe", async () => {
    const sources: FakeEventSource[] = [];
    const t = httpTransport({
      base: "http://127.0.0.1:9",
      token: "a b",
      openEvents: (url) => {
        const s = new FakeEventSource(url);
        sources.push(s);
        return s;
      },
    });
    const got: unknown[] = [];
    let subscribed = false;
    const pending = t.listen("crawl-finished", (e) => got.push(e.payload)).then((stop) => {
      subscribed = true;
      return stop;
    });
    await Promise.resolve();
    expect(subscribed).toBe(false);
    sources[0].emit("open");
    const stop = await pending;
    expect(sources[0].url).toBe("http://127.0.0.1:9/events?token=a%20b");

    sources[0].emit("crawl-finished", '{"crawl_id":2,"project_id":1,"outcome":"completed"}');
    stop();
    sources[0].emit("crawl-finished", '{"crawl_id":3,"project_id":1,"outcome":"completed"}');
    expect(got).toEqual([{ crawl_id: 2, project_id: 1, outcome: "completed" }]);

    // One stream serves every subscription.
    await t.listen("crawl-progress", () => {});
    expect(sources).toHaveLength(1);
  });

  it("delivers channel messages in order", async () => {
    const source = new FakeEventSource("");
    const t = httpTransport({ base: "", token: "t", openEvents: () => source });
    const listening = t.listen("crawl-progress", () => {});
    source.emit("open");
    await listening;
    const got: unknown[] = [];
    const channel = new Channel((m) => got.push(m));
    source.emit("channel", JSON.stringify({ id: channel.id, message: { event: "Started" } }));
    source.emit("channel", JSON.stringify({ id: channel.id, message: { event: "Finished" } }));
    expect(got).toEqual([{ event: "Started" }, { event: "Finished" }]);
  });

  it("hands subscribers the payload alone", async () => {
    const source = new FakeEventSource("");
    setTransport(httpTransport({ base: "", token: "t", openEvents: () => source }));
    const got: unknown[] = [];
    const listening = onCrawlProgress((p) => got.push(p));
    source.emit("open");
    await listening;
    source.emit("crawl-progress", '{"crawl_id":1,"project_id":2,"progress":{}}');
    expect(got).toEqual([{ crawl_id: 1, project_id: 2, progress: {} }]);
    setTransport(null);
  });
});

describe("the window transport", () => {
  it("posts {cmd, args} and reads the answer from the envelope", async () => {
    // The shell replies with the envelope's JSON text.
    const postMessage = vi.fn(async (_message: unknown) => '{"ok":true,"value":{"bytes":1,"warn_bytes":2}}');
    const page = {} as Window;
    const t = windowTransport({ postMessage }, page);
    await expect(t.invoke("storage_usage", {})).resolves.toEqual({ bytes: 1, warn_bytes: 2 });
    expect(postMessage).toHaveBeenCalledWith({ cmd: "storage_usage", args: {} });
    const channel = new Channel();
    await t.invoke("plugin:updater|download_and_install", { rid: 3, onEvent: channel });
    expect(postMessage).toHaveBeenLastCalledWith({
      cmd: "plugin:updater|download_and_install",
      args: { rid: 3, onEvent: channel.id },
    });
    channel.close();
  });

  it("rejects with the error text", async () => {
    const failing = windowTransport({ postMessage: async () => ({ ok: false, error: "stop the running crawl first" }) }, {} as Window);
    await expect(failing.invoke("delete_project", { projectId: 1 })).rejects.toBe("stop the running crawl first");
    const closing = windowTransport({ postMessage: async () => Promise.reject(new Error("the window is closing")) }, {} as Window);
    await expect(closing.invoke("delete_project", { projectId: 1 })).rejects.toBe("the window is closing");
    const asText = windowTransport({ postMessage: async () => '{"ok":false,"error":"no such crawl"}' }, {} as Window);
    await expect(asText.invoke("crawl_overview", { crawlId: 9 })).rejects.toBe("no such crawl");
    for (const reply of ["null", "{not json", '{"value":1}', 42]) {
      const odd = windowTransport({ postMessage: async () => reply }, {} as Window);
      await expect(odd.invoke("list_projects", {})).rejects.toBe("list_projects: unreadable answer");
    }
  });

  it("receives events and channel messages through the page hooks", async () => {
    const page = {} as Window;
    const t = windowTransport({ postMessage: async () => ({ ok: true, value: null }) }, page);
    const got: unknown[] = [];
    const stop = await t.listen("chromium-progress", (e) => got.push(e.payload));
    page.__marrowlarkEvent!("chromium-progress", { done: 1, total: 2 });
    stop();
    page.__marrowlarkEvent!("chromium-progress", { done: 2, total: 2 });
    const channel = new Channel((m) => got.push(m));
    page.__marrowlarkChannel!(channel.id, { event: "Finished" });
    expect(got).toEqual([{ done: 1, total: 2 }, { event: "Finished" }]);
  });
});

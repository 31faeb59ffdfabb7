// The one way the front end reaches the application: a wrapper per command
// (`commands`), the event subscriptions, `openInBrowser`, `isViewable`, and the
// page-side bridge underneath them (`invoke`, `listen`, `Channel`).
//
// Wrappers hold no state, check nothing and convert nothing: positional
// parameters become the command's argument object (camelCase keys; a query
// object is spread into it key by key, so a key the caller leaves out is
// absent), the answer comes back as the command's JSON. A failure rejects with
// the application's error text as a string; `errorText` turns anything caught
// into the text to show, unchanged.
//
// Two transports speak the same calls:
// - the window: the script-message handler `marrowlark` with reply. The page
//   posts {cmd, args} (args as plain JSON values); the reply is the JSON text
//   of an envelope {ok: true, value} or {ok: false, error}, and a failure
//   rejects with the error text. The shell delivers events by calling
//   `window.__marrowlarkEvent(name, payload)` and channel messages by calling
//   `window.__marrowlarkChannel(id, message)` (apps/desktop/src/shell/BRIDGE.md).
// - the loopback command host, when the page is served by it: the page's
//   address carries `?token=`, which the page also keeps for the tab's
//   session (a later address without it still works). POST /invoke {"command","args"} with
//   "Authorization: Bearer TOKEN" answers 200 and the JSON answer or 422 and
//   the error text; GET /events?token= is a server-sent event stream
//   ("event: NAME", "data: PAYLOAD"); channel messages arrive as the event
//   "channel" with {"id","message"}. The host stands in for the window's
//   opener and save dialog with what a browser can do: an answer may carry
//   X-Marrowlark-Open (an address to open in a new tab) or
//   X-Marrowlark-Download (comma-separated "/download/…" paths of files to
//   download, fetched with the token in their address).
// A `Channel` is sent as its id, a non-negative integer; its messages reach
// its `onmessage` in the order they were sent.
// `listen` resolves once events are being received (for the host: the event
// stream is open), so a caller that loads after it misses nothing.

import type {
  ChromiumProgressEvent,
  ChromiumStatus,
  Crawl,
  CrawlFinishedEvent,
  CrawlProgressEvent,
  Finding,
  FindingFilter,
  Page,
  Project,
  RuleDoc,
  RuleEntry,
  StorageUsage,
} from "./types";

export type Args = Record<string, unknown>;

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface Transport {
  invoke(command: string, args: Args): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<() => void>;
}

/** The text to show for anything a command or the bridge rejected with. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error === undefined || error === null) return "Unknown error";
  try {
    return typeof error === "object" ? JSON.stringify(error) : String(error);
  } catch {
    return String(error);
  }
}

// Channels: a plug-in operation streams messages into one.

const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }

  /** Stops delivery; later messages for this channel are dropped. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): number {
    return this.id;
  }
}

export function deliverChannelMessage(id: number, message: unknown): void {
  channels.get(id)?.onmessage(message);
}

// Event handlers shared by both transports.

type Handler = (event: BridgeEvent) => void;

class HandlerTable {
  private readonly byEvent = new Map<string, Set<Handler>>();

  add(event: string, handler: Handler): () => void {
    let set = this.byEvent.get(event);
    if (!set) {
      set = new Set();
      this.byEvent.set(event, set);
    }
    // A handler subscribed twice is called twice, so each subscription gets a
    // wrapper of its own.
    const entry: Handler = (e) => handler(e);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  dispatch(event: string, payload: unknown): void {
    const set = this.byEvent.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(`handler of ${event} failed`, error);
      }
    }
  }
}

function parseJson(text: string): unknown {
  return text === "" ? null : JSON.parse(text);
}

// The window's script-message handler.

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

type EventHook = (name: string, payload: unknown) => void;
type ChannelHook = (id: number, message: unknown) => void;

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __marrowlarkEvent?: EventHook;
    __marrowlarkChannel?: ChannelHook;
  }
}

// The shell hands payloads over as values; a text is read as JSON.
function payloadValue(payload: unknown): unknown {
  return typeof payload === "string" ? parseJson(payload) : payload;
}

function isEnvelope(reply: unknown): reply is { ok: boolean; value?: unknown; error?: unknown } {
  return typeof reply === "object" && reply !== null && typeof (reply as { ok?: unknown }).ok === "boolean";
}

export function windowTransport(handler: MessageHandler, target: Window): Transport {
  const handlers = new HandlerTable();
  target.__marrowlarkEvent = (name, payload) => handlers.dispatch(name, payloadValue(payload));
  target.__marrowlarkChannel = (id, message) => deliverChannelMessage(id, payloadValue(message));
  return {
    async invoke(command, args) {
      let reply: unknown;
      try {
        // Plain JSON values only: a Channel goes as its id.
        reply = await handler.postMessage({ cmd: command, args: JSON.parse(JSON.stringify(args ?? {})) });
      } catch (error) {
        throw errorText(error);
      }
      // The shell answers with the envelope's JSON text.
      if (typeof reply === "string") {
        try {
          reply = JSON.parse(reply);
        } catch {
          throw `${command}: unreadable answer`;
        }
      }
      if (!isEnvelope(reply)) throw `${command}: unreadable answer`;
      if (!reply.ok) throw errorText(reply.error);
      return reply.value ?? null;
    },
    async listen(event, handler) {
      return handlers.add(event, handler);
    },
  };
}

// The loopback command host.

export interface EventSourceLike {
  addEventListener(type: string, listener: (event: MessageEvent) => void): void;
  readonly readyState: number;
  close(): void;
}

export interface HttpTransportOptions {
  base: string;
  token: string;
  fetch?: typeof fetch;
  openEvents?: (url: string) => EventSourceLike;
  /** Opens an address in a new tab; a download goes through `download`. */
  openTab?: (url: string) => void;
  download?: (url: string) => void;
}

function openTabInBrowser(url: string): void {
  window.open(url, "_blank", "noopener,noreferrer");
}

function downloadInBrowser(url: string): void {
  const link = document.createElement("a");
  link.href = url;
  link.download = "";
  link.rel = "noopener";
  document.body.appendChild(link);
  link.click();
  link.remove();
}

const OPEN = 1;

export function httpTransport(options: HttpTransportOptions): Transport {
  const doFetch = options.fetch ?? ((input, init) => fetch(input, init));
  const openEvents = options.openEvents ?? ((url) => new EventSource(url));
  const openTab = options.openTab ?? openTabInBrowser;
  const download = options.download ?? downloadInBrowser;
  const handlers = new HandlerTable();
  const listening = new Set<string>();
  let source: EventSourceLike | null = null;
  let ready: Promise<void> | null = null;

  function events(): EventSourceLike {
    if (!source) {
      const url = `${options.base}/events?token=${encodeURIComponent(options.token)}`;
      const opened = openEvents(url);
      source = opened;
      // Resolves when the stream is open, or when it first fails (the
      // source keeps retrying by itself; commands will show the failure).
      ready = new Promise((resolve) => {
        if (opened.readyState === OPEN) resolve();
        opened.addEventListener("open", () => resolve());
        opened.addEventListener("error", () => resolve());
      });
      opened.addEventListener("channel", (e) => {
        try {
          const { id, message } = JSON.parse(e.data) as { id: number; message: unknown };
          deliverChannelMessage(id, message);
        } catch (error) {
          console.error("unreadable channel message", error);
        }
      });
    }
    return source;
  }

  return {
    async invoke(command, args) {
      let response: Response;
      let text: string;
      try {
        response = await doFetch(`${options.base}/invoke`, {
          method: "POST",
          headers: {
            "Content-Type": "application/json",
            Authorization: `Bearer ${options.token}`,
          },
          body: JSON.stringify({ command, args }),
        });
        text = await response.text();
      } catch (error) {
        throw errorText(error);
      }
      if (response.status === 200) {
        let value: unknown;
        try {
          value = parseJson(text);
        } catch (error) {
          throw `${command}: unreadable answer: ${errorText(error)}`;
        }
        const address = response.headers.get("X-Marrowlark-Open");
        if (address) openTab(address);
        for (const path of (response.headers.get("X-Marrowlark-Download") ?? "").split(",")) {
          const file = path.trim();
          if (file.startsWith("/download/")) download(`${options.base}${file}?token=${encodeURIComponent(options.token)}`);
        }
        return value;
      }
      throw text !== "" ? text : `${command}: HTTP ${response.status}`;
    },
    async listen(event, handler) {
      const stream = events();
      if (!listening.has(event)) {
        listening.add(event);
        stream.addEventListener(event, (e) => {
          let payload: unknown;
          try {
            payload = parseJson(e.data);
          } catch (error) {
            console.error(`unreadable ${event} event`, error);
            return;
          }
          handlers.dispatch(event, payload);
        });
      }
      const remove = handlers.add(event, handler);
      await ready;
      return remove;
    },
  };
}

// Picking the transport.

const TOKEN_KEY = "marrowlark-token";

/** The host's token: from the page's query, else the one this tab kept. */
function hostToken(): string {
  const fromQuery = new URL(window.location.href).searchParams.get("token");
  try {
    if (fromQuery) window.sessionStorage.setItem(TOKEN_KEY, fromQuery);
    return fromQuery ?? window.sessionStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    // Storage refused: the query is all there is.
    return fromQuery ?? "";
  }
}

function detectTransport(): Transport {
  const handler = window.webkit?.messageHandlers?.marrowlark;
  if (handler) return windowTransport(handler, window);
  return httpTransport({ base: window.location.origin, token: hostToken() });
}

let transport: Transport | null = null;

function current(): Transport {
  transport ??= detectTransport();
  return transport;
}

/** Replaces the transport (tests). */
export function setTransport(next: Transport | null): void {
  transport = next;
}

export function invoke<T = unknown>(command: string, args: Args = {}): Promise<T> {
  return current().invoke(command, args) as Promise<T>;
}

export function listen<T>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<() => void> {
  return current().listen(event, handler as (event: BridgeEvent) => void);
}

// The rule for crawls that can be shown, compared and exported.

export function isViewable(crawl: Pick<Crawl, "outcome" | "data_deleted">): boolean {
  return (crawl.outcome === "completed" || crawl.outcome === "stopped") && !crawl.data_deleted;
}

// Subscriptions: the callback gets the payload alone.

function subscribe<T>(event: string, callback: (payload: T) => void): Promise<() => void> {
  return listen<T>(event, (e) => callback(e.payload));
}

export const onCrawlProgress = (callback: (payload: CrawlProgressEvent) => void) =>
  subscribe("crawl-progress", callback);
export const onCrawlFinished = (callback: (payload: CrawlFinishedEvent) => void) =>
  subscribe("crawl-finished", callback);
export const onChromiumProgress = (callback: (payload: ChromiumProgressEvent) => void) =>
  subscribe("chromium-progress", callback);

export function openInBrowser(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}

// The 32 command wrappers. Results of the crawl views are typed by the views
// that read them.

export interface ResourceQuery {
  view?: string;
  kind?: string | null;
  extract?: string[];
  search?: string;
  sort?: string | null;
  desc?: boolean;
  offset?: number;
  limit?: number;
}

export interface ComparePageQuery {
  change?: string;
  field?: string | null;
  search?: string;
  offset?: number;
  limit?: number;
}

export interface CompareIssueQuery {
  rule?: string | null;
  change?: string;
  search?: string;
  offset?: number;
  limit?: number;
}

export const commands = {
  listProjects: () => invoke<Project[]>("list_projects", {}),
  createProject: (startUrl: string) => invoke<Project>("create_project", { startUrl }),
  updateProject: (projectId: number, name: string, config: unknown, keepCrawls: number) =>
    invoke<Project>("update_project", { projectId, name, config, keepCrawls }),
  deleteProject: (projectId: number) => invoke<null>("delete_project", { projectId }),
  setCrawlPinned: (projectId: number, crawlId: number, pinned: boolean) =>
    invoke<null>("set_crawl_pinned", { projectId, crawlId, pinned }),
  listCrawls: (projectId: number) => invoke<Crawl[]>("list_crawls", { projectId }),
  startCrawl: (projectId: number) => invoke<number>("start_crawl", { projectId }),
  stopCrawl: (crawlId: number) => invoke<null>("stop_crawl", { crawlId }),
  pauseCrawl: (crawlId: number) => invoke<null>("pause_crawl", { crawlId }),
  resumeCrawl: (crawlId: number, finish: boolean) => invoke<null>("resume_crawl", { crawlId, finish }),
  storageUsage: () => invoke<StorageUsage>("storage_usage", {}),
  chromiumStatus: () => invoke<ChromiumStatus>("chromium_status", {}),
  installChromium: () => invoke<null>("install_chromium", {}),
  ruleDoc: (id: string) => invoke<RuleDoc | null>("rule_doc", { id }),
  findingRules: (projectId: number, filter: FindingFilter) =>
    invoke<RuleEntry[]>("finding_rules", { projectId, filter }),
  findings: (projectId: number, rule: string | null, filter: FindingFilter, offset: number, limit: number) =>
    invoke<Page<Finding>>("list_findings", { projectId, rule, filter, offset, limit }),
  setFindingStatus: (projectId: number, ids: number[], status: string) =>
    invoke<number>("set_finding_status", { projectId, ids, status }),
  overview: <T = unknown>(crawlId: number) => invoke<T>("crawl_overview", { crawlId }),
  issues: <T = unknown>(crawlId: number) => invoke<T>("crawl_issues", { crawlId }),
  issueRows: <T = unknown>(crawlId: number, rule: string, offset: number, limit: number) =>
    invoke<T>("crawl_issue_rows", { crawlId, rule, offset, limit }),
  crawlSchema: <T = unknown>(crawlId: number) => invoke<T>("crawl_schema", { crawlId }),
  crawlExtractors: <T = unknown>(crawlId: number) => invoke<T>("crawl_extractors", { crawlId }),
  resources: <T = unknown>(crawlId: number, query: ResourceQuery) =>
    invoke<T>("crawl_resources", { crawlId, ...query }),
  resourceKinds: <T = unknown>(crawlId: number, view: string) =>
    invoke<T>("crawl_resource_kinds", { crawlId, view }),
  resourceDetail: <T = unknown>(crawlId: number, url: string) =>
    invoke<T>("crawl_resource_detail", { crawlId, url }),
  runSql: <T = unknown>(crawlId: number, sql: string) => invoke<T>("run_sql", { crawlId, sql }),
  generateSitemap: <T = unknown>(crawlId: number, path: string) =>
    invoke<T>("generate_sitemap", { crawlId, path }),
  compareSummary: <T = unknown>(base: number, target: number) =>
    invoke<T>("compare_summary", { base, target }),
  comparePage: <T = unknown>(base: number, target: number, query: ComparePageQuery) =>
    invoke<T>("compare_page", { base, target, ...query }),
  compareIssueRows: <T = unknown>(base: number, target: number, query: CompareIssueQuery) =>
    invoke<T>("compare_issue_rows", { base, target, ...query }),
  exportCrawl: <T = unknown>(crawlId: number, dataset: string, format: string, path: string) =>
    invoke<T>("export_crawl", { crawlId, dataset, format, path }),
  exportFindings: <T = unknown>(projectId: number, format: string, path: string) =>
    invoke<T>("export_findings", { projectId, format, path }),
};

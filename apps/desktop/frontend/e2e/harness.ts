// What the browser tests (and the front-end benchmark) run the whole program
// with: the built `marrowlark` started as the loopback command host on a
// fresh data folder, a web site served by the test on 127.0.0.1, and Debian's
// chromium driven by playwright-core at the host's address (locale en-US,
// reduced motion, the window's size). Nothing here downloads a browser.
//
// The program is $MARROWLARK_BIN when set (it must exist), else the first of
// build/asan and build/release (the benchmark prefers release) that holds
// bin/marrowlark; without one, `marrowlarkBinary()` is undefined and the
// browser tests are skipped.
//
// A program whose host does not serve the front end yet (GET / is not a
// page) gets one in front of it: a server on 127.0.0.1 that serves the built
// front end (dist/, from `npm run build`) and passes /invoke, /events and
// /download/… on to the host as requests of the host's own origin.
// With MARROWLARK_SERVE_DIST=1 that server is used whatever the program serves.
// Chromium is $CHROMIUM_BIN or /usr/bin/chromium. Screenshots go to
// e2e/screenshots (git-ignored).

import { type ChildProcess, spawn } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { createServer, type IncomingMessage, request as httpRequest, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { type Browser, type BrowserContext, chromium, type Locator, type Page } from "playwright-core";

export type { Page } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../../../..");
export const screenshotDir = join(here, "screenshots");

export function marrowlarkBinary(builds = ["build/asan", "build/release"]): string | undefined {
  const fromEnv = process.env.MARROWLARK_BIN;
  if (fromEnv) {
    if (!existsSync(fromEnv)) throw new Error(`MARROWLARK_BIN=${fromEnv} does not exist`);
    return fromEnv;
  }
  for (const build of builds) {
    const candidate = join(repoRoot, build, "bin/marrowlark");
    if (existsSync(candidate)) return candidate;
  }
  return undefined;
}

// The program as the loopback command host.

export interface Host {
  url: string;
  token: string;
  /** Where the page is loaded from: the host itself, or the server in front of it. */
  pageUrl: string;
  dataDir: string;
  /** Calls a command as the page would; rejects with the error text. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  close(): Promise<void>;
}

function firstLine(child: ChildProcess, timeoutMs: number): Promise<string> {
  return new Promise((resolveLine, reject) => {
    let out = "";
    let err = "";
    const timer = setTimeout(() => reject(new Error(`no address from the host within ${timeoutMs} ms: ${err}`)), timeoutMs);
    child.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const end = out.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolveLine(out.slice(0, end));
      }
    });
    child.stderr!.on("data", (chunk: Buffer) => {
      err = (err + chunk.toString()).slice(-4000);
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the host exited with ${code} before its address: ${err}`));
    });
  });
}

export async function startHost(binary = marrowlarkBinary()): Promise<Host> {
  if (!binary) throw new Error("no marrowlark binary: build it or set MARROWLARK_BIN");
  const dataDir = await mkdtemp(join(tmpdir(), "marrowlark-e2e-"));
  const child = spawn(binary, ["--serve"], {
    env: { ...process.env, XDG_DATA_HOME: dataDir, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=0" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let address: { url: string; token: string };
  try {
    address = JSON.parse(await firstLine(child, 60_000)) as { url: string; token: string };
  } catch (error) {
    child.kill("SIGKILL");
    await rm(dataDir, { recursive: true, force: true });
    throw error;
  }
  // Keep reading so a chatty program never blocks on a full pipe; keep the
  // end of its standard error to tell why it died, should it.
  child.stdout!.resume();
  let stderrTail = "";
  child.stderr!.on("data", (chunk: Buffer) => {
    stderrTail = (stderrTail + chunk.toString()).slice(-8000);
  });
  let closing = false;
  const exited = new Promise<void>((done) =>
    child.once("exit", (code, signal) => {
      if (!closing) console.error(`marrowlark exited unexpectedly (${code ?? signal}):\n${stderrTail}`);
      done();
    }),
  );

  // MARROWLARK_SERVE_DIST=1 puts dist/ in front of any program, so a front
  // end being worked on runs against a program built earlier.
  const ownDist = process.env.MARROWLARK_SERVE_DIST === "1";
  const front =
    !ownDist && (await servesFrontEnd(address.url, address.token)) ? null : await frontEndServer(address.url);
  return {
    url: address.url,
    token: address.token,
    pageUrl: front?.url ?? address.url,
    dataDir,
    async invoke<T>(command: string, args: Record<string, unknown> = {}) {
      const response = await fetch(`${address.url}/invoke`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${address.token}` },
        body: JSON.stringify({ command, args }),
      });
      const text = await response.text();
      if (response.status !== 200) throw new Error(`${command}: ${response.status} ${text}`);
      return (text === "" ? null : JSON.parse(text)) as T;
    },
    async close() {
      closing = true;
      await front?.close();
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const killer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(killer);
      }
      await rm(dataDir, { recursive: true, force: true });
    },
  };
}

async function servesFrontEnd(url: string, token: string): Promise<boolean> {
  const response = await fetch(`${url}/?token=${encodeURIComponent(token)}`);
  await response.arrayBuffer();
  return response.status === 200 && (response.headers.get("content-type") ?? "").startsWith("text/html");
}

const distDir = join(here, "..", "dist");
const contentTypes: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

/** Serves dist/ and passes the command and event requests on to the host. */
async function frontEndServer(hostUrl: string): Promise<{ url: string; close(): Promise<void> }> {
  if (!existsSync(join(distDir, "index.html"))) throw new Error(`no ${distDir}/index.html: run npm run build`);
  const target = new URL(hostUrl);
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    if (path === "/invoke" || path === "/events" || path.startsWith("/download/")) {
      const headers = { ...req.headers, host: target.host };
      if (headers.origin) headers.origin = target.origin;
      delete headers.referer;
      const forward = httpRequest(
        { host: target.hostname, port: target.port, method: req.method, path: req.url, headers },
        (answer) => {
          res.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(res);
        },
      );
      forward.on("error", () => res.destroy());
      res.on("close", () => forward.destroy());
      req.pipe(forward);
      return;
    }
    let file = join(distDir, "index.html");
    try {
      const named = join(distDir, normalize(decodeURIComponent(path)));
      if (named.startsWith(distDir + "/") && existsSync(named) && statSync(named).isFile()) file = named;
    } catch {
      // A malformed escape names no file.
    }
    const found = file;
    res.writeHead(200, { "Content-Type": contentTypes[extname(found)] ?? "application/octet-stream" });
    res.end(readFileSync(found));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}

/** Settings for a quick crawl of a test site: no sitemaps, no external links, 100 requests per second. */
export const quickCrawl = { use_sitemaps: false, check_external: false, max_rps: 100 };

/** Changes some of a project's crawl settings, as the settings drawer would save them. */
export async function setSettings(host: Host, projectId: number, patch: Record<string, unknown>): Promise<void> {
  const projects = await host.invoke<{ id: number; name: string; config_json: string; keep_crawls: number }[]>(
    "list_projects",
  );
  const project = projects.find((p) => p.id === projectId);
  if (!project) throw new Error(`no project ${projectId}`);
  const config = { ...JSON.parse(project.config_json), ...patch };
  await host.invoke("update_project", { projectId, name: project.name, config, keepCrawls: project.keep_crawls });
}

/** Waits until a command's answer passes a test (for state the page does not show). */
export async function until<T>(read: () => Promise<T>, ok: (value: T) => boolean, timeoutMs = 60_000): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (ok(value)) return value;
    if (Date.now() > end) throw new Error(`gave up waiting: last value ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The site a crawl fetches.

export interface SitePage {
  status?: number;
  type?: string;
  body?: string;
  headers?: Record<string, string>;
  /** Held until `release(path)` (or `releaseAll`). */
  held?: boolean;
}

export interface Site {
  origin: string;
  port: number;
  /** Paths in the order their requests arrived (robots.txt included). */
  requests: string[];
  /** Adds or replaces a page. */
  set(path: string, page: SitePage): void;
  release(path: string): void;
  releaseAll(): void;
  /** Resolves when a request for the path has arrived. */
  requested(path: string): Promise<void>;
  close(): Promise<void>;
}

export function html(title: string | null, links: string[] = [], extra = ""): string {
  const head = title === null ? "" : `<title>${title}</title>`;
  const anchors = links.map((href) => `<a href="${href}">${href}</a>`).join("\n");
  return `<!doctype html><html><head><meta charset="utf-8">${head}</head><body>${extra}\n${anchors}</body></html>`;
}

/**
 * Serves `pages` by path (query included) on 127.0.0.1; anything else is 404.
 * `handler`, when given, answers first and returns true when it did.
 */
export async function startSite(
  pages: Record<string, SitePage> = {},
  handler?: (req: IncomingMessage, res: ServerResponse) => boolean,
): Promise<Site> {
  const table = new Map(Object.entries(pages));
  const holds = new Map<string, (() => void)[]>();
  const released = new Set<string>();
  const waiters = new Map<string, (() => void)[]>();
  const requests: string[] = [];

  const server: Server = createServer((req, res) => {
    const path = req.url ?? "/";
    requests.push(path);
    for (const wake of waiters.get(path) ?? []) wake();
    waiters.delete(path);
    if (handler?.(req, res)) return;
    const page = table.get(path);
    const answer = () => {
      if (!page) {
        res.writeHead(404, { "Content-Type": "text/html" }).end(html("Not found"));
        return;
      }
      res
        .writeHead(page.status ?? 200, { "Content-Type": page.type ?? "text/html; charset=utf-8", ...page.headers })
        .end(page.body ?? "");
    };
    if (page?.held && !released.has(path)) {
      holds.set(path, [...(holds.get(path) ?? []), answer]);
    } else {
      answer();
    }
  });
  server.keepAliveTimeout = 1000;
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const port = (server.address() as AddressInfo).port;

  const release = (path: string) => {
    released.add(path);
    for (const answer of holds.get(path) ?? []) answer();
    holds.delete(path);
  };

  return {
    origin: `http://127.0.0.1:${port}`,
    port,
    requests,
    set: (path, page) => table.set(path, page),
    release,
    releaseAll: () => {
      for (const path of [...table.keys()]) release(path);
    },
    requested: (path) =>
      requests.includes(path)
        ? Promise.resolve()
        : new Promise((wake) => waiters.set(path, [...(waiters.get(path) ?? []), wake])),
    close: () =>
      new Promise<void>((done) => {
        for (const path of [...holds.keys()]) release(path);
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}

// The browser.

export interface App {
  browser: Browser;
  context: BrowserContext;
  page: Page;
  close(): Promise<void>;
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
  });
}

/**
 * Opens the front end the host serves, as the window would show it.
 * `prepare` runs before the first page load (request routing, init scripts).
 */
export async function openApp(host: Host, prepare?: (page: Page) => Promise<void>): Promise<App> {
  const browser = await launchBrowser();
  const context = await browser.newContext({
    locale: "en-US",
    reducedMotion: "reduce",
    viewport: { width: 1360, height: 860 },
  });
  const page = await context.newPage();
  await prepare?.(page);
  await page.goto(`${host.pageUrl}/?token=${encodeURIComponent(host.token)}`);
  return {
    browser,
    context,
    page,
    close: () => browser.close(),
  };
}

/** The program, a test site and the front end open on the program. */
export interface Stack {
  host: Host;
  site: Site;
  app: App;
  page: Page;
  close(): Promise<void>;
}

/**
 * Starts a stack: `prepare` runs before the page is opened (projects,
 * settings), `preparePage` before the page's first load (request routing).
 */
export async function startStack(
  pages: Record<string, SitePage>,
  prepare?: (host: Host, site: Site) => Promise<void>,
  preparePage?: (page: Page) => Promise<void>,
): Promise<Stack> {
  const host = await startHost();
  const site = await startSite(pages);
  try {
    await prepare?.(host, site);
    const app = await openApp(host, preparePage);
    return {
      host,
      site,
      app,
      page: app.page,
      close: async () => {
        await app.close();
        await site.close();
        await host.close();
      },
    };
  } catch (error) {
    await site.close();
    await host.close();
    throw error;
  }
}

export function toolbarButton(page: Page, name: string): Locator {
  return page.locator(".toolbar").getByRole("button", { name, exact: true });
}

/**
 * Starts a crawl with the toolbar's button and waits until the project has
 * `n` completed crawls and the button is back. The button may not have gone
 * yet right after the click, so the crawl itself is waited for first.
 */
export async function crawlThroughWindow(
  page: Page,
  host: Host,
  projectId: number,
  n: number,
  timeoutMs = 30_000,
): Promise<void> {
  await toolbarButton(page, "Crawl").click();
  const completed = async () =>
    (await host.invoke<{ outcome: string }[]>("list_crawls", { projectId })).filter((c) => c.outcome === "completed")
      .length;
  await until(completed, (count) => count === n, timeoutMs);
  await until(() => toolbarButton(page, "Crawl").isVisible(), (visible) => visible, 30_000);
}

/** Lets the page handle what has arrived and draw it. */
export async function afterRender(page: Page): Promise<void> {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
}

/**
 * Replaces a field's text. The field is focused first: the new-project field
 * moves its caret to the end when it gains focus, which would otherwise undo
 * the selection `fill` makes.
 */
export async function replaceText(field: Locator, text: string): Promise<void> {
  await field.focus();
  await field.fill(text);
}

export async function screenshot(page: Page, name: string): Promise<string> {
  await mkdir(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

export interface HeldAnswer {
  command: string;
  args: Record<string, unknown>;
  /** Lets the answer reach the page. */
  release(): void;
}

/**
 * Holds back the answers of the commands `hold` picks: each request still
 * reaches the host at once, its answer waits for `release`. `next()` resolves
 * with the next held answer.
 */
export async function holdAnswers(page: Page, hold: (command: string, args: Record<string, unknown>) => boolean) {
  const queue: HeldAnswer[] = [];
  const waiting: ((held: HeldAnswer) => void)[] = [];
  await page.route("**/invoke", async (route) => {
    const { command, args } = route.request().postDataJSON() as { command: string; args: Record<string, unknown> };
    if (!hold(command, args)) return route.fallback();
    const response = await route.fetch();
    let release!: () => void;
    const released = new Promise<void>((go) => (release = go));
    const held = { command, args, release };
    const taker = waiting.shift();
    if (taker) taker(held);
    else queue.push(held);
    await released;
    await route.fulfill({ response });
  });
  return {
    next: (): Promise<HeldAnswer> =>
      queue.length > 0 ? Promise.resolve(queue.shift()!) : new Promise((take) => waiting.push(take)),
  };
}

/** Answers one command in the page's place (operations the host does not offer). */
export async function answerCommand(page: Page, command: string, answer: unknown, status = 200): Promise<void> {
  await page.route("**/invoke", async (route) => {
    const body = route.request().postDataJSON() as { command: string };
    if (body.command !== command) return route.fallback();
    await route.fulfill({
      status,
      contentType: status === 200 ? "application/json" : "text/plain",
      body: status === 200 ? JSON.stringify(answer) : String(answer),
    });
  });
}

// @vitest-environment happy-dom
// The drawer and the dialog against a fake application: the progress
// subscription's life, the download box, closing, and the save dialog's
// answers.
import { act, StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { type BridgeEvent, setTransport } from "../bridge";
import type { Crawl, Project } from "../types";
import { CrawlSettings } from "./CrawlSettings";
import { ExportDialog } from "./ExportDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const project: Project = {
  id: 7,
  name: "shop.test",
  start_url: "https://shop.test/",
  config_json: JSON.stringify({ start_url: "https://shop.test/", render: true, concurrency: 5, max_rps: 5 }),
  keep_crawls: 10,
};

const crawl = { id: 17, number: 2 } as Crawl;

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** A fake application: answers by command; `listen` resolves when `subscribed` says so. */
function fakeApplication(answer: (command: string, args: Record<string, unknown>) => unknown) {
  const handlers = new Set<(e: BridgeEvent) => void>();
  const calls: [string, Record<string, unknown>][] = [];
  let subscribed = Promise.resolve();
  setTransport({
    async invoke(command, args) {
      calls.push([command, args]);
      return answer(command, args);
    },
    async listen(_event, handler) {
      handlers.add(handler);
      await subscribed;
      return () => handlers.delete(handler);
    },
  });
  return {
    calls,
    handlers,
    holdSubscriptions(until: Promise<void>) {
      subscribed = until;
    },
    emit(payload: unknown) {
      for (const h of [...handlers]) h({ event: "chromium-progress", payload });
    },
  };
}

let root: Root | null = null;
let container: HTMLElement;

async function mount(node: React.ReactNode) {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => root!.render(<StrictMode>{node}</StrictMode>));
}

afterEach(async () => {
  if (root) await act(async () => root!.unmount());
  root = null;
  container?.remove();
  setTransport(null);
});

const $ = (selector: string) => container.querySelector(selector) as HTMLElement | null;
const button = (text: string) =>
  [...container.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;

describe("crawl settings drawer", () => {
  it("releases the progress subscription on close, even when it resolves afterwards", async () => {
    const late = deferred<void>();
    const app = fakeApplication((command) =>
      command === "chromium_status" ? { installed: false, version: "155.0.8059.39", supported: true } : null,
    );
    app.holdSubscriptions(late.promise);
    const onClose = vi.fn();
    await mount(<CrawlSettings project={project} running={false} onClose={onClose} onSaved={() => {}} onDeleted={() => {}} />);
    // Strict mode mounts twice: two subscriptions asked for, neither resolved yet.
    expect(app.handlers.size).toBe(2);
    await act(async () => root!.unmount());
    root = null;
    await act(async () => late.resolve());
    expect(app.handlers.size).toBe(0);
  });

  it("shows the download's progress until the install answers, then the installed note", async () => {
    const install = deferred<null>();
    let installed = false;
    const app = fakeApplication((command) => {
      if (command === "chromium_status") return { installed, version: "155.0.8059.39", supported: true };
      if (command === "install_chromium") return install.promise;
      return null;
    });
    await mount(<CrawlSettings project={project} running={false} onClose={() => {}} onSaved={() => {}} onDeleted={() => {}} />);
    // Events before a download are not this drawer's.
    await act(async () => app.emit({ done: 1048576, total: 2097152 }));
    expect($(".install-box")!.textContent).toContain("Rendering needs Chromium 155.0.8059.39 (about 90 MB download, once).");

    await act(async () => button("Download Chromium")!.click());
    expect($(".progress-bar")!.style.width).toBe("5%");
    expect($(".install-box")!.textContent).toBe("Downloading Chromium 155.0.8059.39 · 0 MB");
    await act(async () => app.emit({ done: 30 * 1048576, total: 90 * 1048576 }));
    expect($(".install-box")!.textContent).toBe("Downloading Chromium 155.0.8059.39 · 30 / 90 MB");
    expect(parseFloat($(".progress-bar")!.style.width)).toBeCloseTo(33.33, 1);

    installed = true;
    await act(async () => install.resolve(null));
    expect($(".install-box")).toBeNull();
    expect($(".settings-body")!.textContent).toContain(
      "Uses Chromium 155.0.8059.39, the same version on every computer, so results are comparable.",
    );
    expect(app.calls.filter(([c]) => c === "chromium_status")).toHaveLength(3);
  });

  it("a failed download shows its text and offers the button again", async () => {
    fakeApplication((command) => {
      if (command === "chromium_status") return { installed: false, version: "155.0.8059.39", supported: true };
      if (command === "install_chromium") throw "downloading Chromium failed: HTTP 404";
      return null;
    });
    await mount(<CrawlSettings project={project} running={false} onClose={() => {}} onSaved={() => {}} onDeleted={() => {}} />);
    await act(async () => button("Download Chromium")!.click());
    expect($(".form-error")!.textContent).toBe("downloading Chromium failed: HTTP 404");
    expect(button("Download Chromium")).toBeDefined();
  });

  it("an unsupported platform disables rendering; a failing status leaves it offered", async () => {
    fakeApplication((command) => {
      if (command === "chromium_status") return { installed: false, version: "155.0.8059.39", supported: false };
      return null;
    });
    await mount(<CrawlSettings project={project} running={false} onClose={() => {}} onSaved={() => {}} onDeleted={() => {}} />);
    const renderBox = () => [...container.querySelectorAll<HTMLInputElement>(".toggle input")].at(-1)!;
    expect(renderBox().disabled).toBe(true);
    expect($(".settings-body")!.textContent).toContain("Rendering isn't available on this platform.");
    await act(async () => root!.unmount());

    fakeApplication((command) => {
      if (command === "chromium_status") throw "no";
      return null;
    });
    await mount(<CrawlSettings project={project} running={false} onClose={() => {}} onSaved={() => {}} onDeleted={() => {}} />);
    expect(renderBox().disabled).toBe(false);
    expect($(".install-box")).toBeNull();
    expect($(".settings-body")!.textContent).not.toContain("Uses Chromium");
  });

  it("closes on Escape and on a press on the overlay, not on one inside the drawer", async () => {
    fakeApplication(() => null);
    const onClose = vi.fn();
    await mount(<CrawlSettings project={project} running={false} onClose={onClose} onSaved={() => {}} onDeleted={() => {}} />);
    const press = (el: Element) => el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    await act(async () => press($(".settings-body input")!));
    await act(async () => $(".overlay")!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => press($(".overlay")!));
    expect(onClose).toHaveBeenCalledTimes(1);
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("crawl settings edits", () => {
  /** Sets a field's value the way typing does, so React hears it. */
  function setValue(el: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, value: string) {
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value")!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  }
  const field = (caption: string) =>
    [...container.querySelectorAll("label.field")].find((l) => l.querySelector(".field-caption")?.textContent === caption)!
      .querySelector("input, select, textarea") as HTMLInputElement;

  it("follows the presets, limits the extractors and sends the edited record; a refusal keeps the edits", async () => {
    const extractors = Array.from({ length: 20 }, (_, i) => ({ name: `x${i}`, kind: "css", expr: "meta", attr: i === 0 ? "content" : null }));
    const config = {
      start_url: "https://shop.test/",
      user_agent: "Mozilla/5.0 (compatible; MarrowlarkBot/1.0.0; +https://marrowlark.app/bot)",
      robots_agent: "MarrowlarkBot",
      sitemaps: ["https://shop.test/extra.xml"],
      extractors,
    };
    const app = fakeApplication((command) => {
      if (command === "update_project") throw "Name can't be empty";
      return null;
    });
    const edited = { ...project, config_json: JSON.stringify(config) };
    await mount(<CrawlSettings project={edited} running={false} onClose={() => {}} onSaved={() => {}} onDeleted={() => {}} />);

    const agent = field("User agent") as unknown as HTMLSelectElement;
    expect(agent.value).toBe("marrowlark");
    expect(agent.options).toHaveLength(4);
    await act(async () => setValue(agent, "chrome"));
    expect(field("User agent string").value).toMatch(/^Mozilla\/5\.0 \(Macintosh;/);
    expect(field("robots.txt token").value).toBe("MarrowlarkBot");
    await act(async () => setValue(field("User agent string"), "AuditBot/2.0"));
    expect(agent.value).toBe("custom");
    expect([...agent.options].map((o) => o.textContent)).toContain("Custom");

    expect(button("+ Add extractor")).toBeUndefined();
    const attr = () => container.querySelector<HTMLInputElement>(".extractor .extractor-attr");
    expect(attr()!.value).toBe("content");
    await act(async () => setValue(container.querySelector<HTMLSelectElement>(".extractor select")!, "regex"));
    expect(container.querySelectorAll(".extractor .extractor-attr")).toHaveLength(19);
    await act(async () => (container.querySelectorAll(".extractor")[19].querySelector("button") as HTMLButtonElement).click());
    expect(button("+ Add extractor")).toBeDefined();

    const sitemapsBox = [...container.querySelectorAll<HTMLInputElement>(".toggle input")][0];
    await act(async () => sitemapsBox.click());
    expect(container.querySelector("textarea[placeholder$='/sitemap-products.xml']")).toBeNull();
    await act(async () => setValue(field("Project name"), ""));
    await act(async () => button("Save")!.click());

    const [, args] = app.calls.find(([c]) => c === "update_project")!;
    const sent = args.config as Record<string, unknown>;
    expect(args.name).toBe("");
    expect(sent.user_agent).toBe("AuditBot/2.0");
    expect(sent.use_sitemaps).toBe(false);
    expect(sent.sitemaps).toEqual(["https://shop.test/extra.xml"]);
    expect(sent.extractors).toHaveLength(19);
    expect((sent.extractors as unknown[])[0]).toEqual({ name: "x0", kind: "regex", expr: "meta", attr: "content" });
    expect($(".form-error")!.textContent).toBe("Name can't be empty");
    expect(field("Project name").value).toBe("");
    expect(field("User agent string").value).toBe("AuditBot/2.0");
    expect(button("Save")!.disabled).toBe(false);
  });
});

describe("export dialog", () => {
  it.each([
    ["a cancel", () => null, null],
    ["a refused dialog", () => Promise.reject("not available"), "not available"],
  ])("%s runs no export", async (_, dialog, shown) => {
    const app = fakeApplication((command) => (command === "plugin:dialog|save" ? dialog() : 5));
    await mount(<ExportDialog project={project} crawl={crawl} onClose={() => {}} />);
    await act(async () => button("Export…")!.click());
    expect(app.calls.map(([c]) => c)).toEqual(["plugin:dialog|save"]);
    expect(app.calls[0][1]).toEqual({
      options: { defaultPath: "shop-test-crawl-17-urls.csv", filters: [{ name: "CSV", extensions: ["csv"] }] },
    });
    expect($(".export-ok")).toBeNull();
    expect($(".form-error")?.textContent ?? null).toBe(shown);
  });

  it("reads Exporting… while busy; a failure shows its text and no success", async () => {
    const done = deferred<number>();
    const app = fakeApplication((command) => (command === "plugin:dialog|save" ? "/tmp/x.parquet" : done.promise));
    await mount(<ExportDialog project={project} crawl={crawl} onClose={() => {}} />);
    await act(async () => button("Parquet")!.click());
    await act(async () => button("Export…")!.click());
    expect(button("Exporting…")!.disabled).toBe(true);
    expect(app.calls[1]).toEqual(["export_crawl", { crawlId: 17, dataset: "urls", format: "parquet", path: "/tmp/x.parquet" }]);
    await act(async () => done.reject("IO Error: Cannot open file"));
    expect($(".form-error")!.textContent).toBe("IO Error: Cannot open file");
    expect($(".export-ok")).toBeNull();
    expect(button("Export…")!.disabled).toBe(false);
  });

  it("without a crawl opens on Findings with the crawl datasets disabled", async () => {
    fakeApplication(() => null);
    await mount(<ExportDialog project={project} crawl={null} onClose={() => {}} />);
    const cards = [...container.querySelectorAll(".option")];
    expect(cards.filter((c) => c.classList.contains("disabled")).length).toBe(7);
    expect(container.querySelector(".option.active")!.textContent).toContain("Findings");
    expect(container.textContent).not.toContain("From crawl #");
    expect(button("Export…")!.disabled).toBe(false);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type DownloadEvent, UpdateController, updateCheckInterval, type UpdateInfo, type UpdaterBridge } from "./updater";

const update = (version: string, body?: string | null): UpdateInfo => ({
  rid: 7,
  currentVersion: "1.0.0",
  version,
  date: null,
  body,
  rawJson: {},
});

/** A bridge whose answers the test decides, call by call. */
function fakeBridge() {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  let checkAnswer: () => Promise<unknown> = async () => null;
  let download: (send: (m: DownloadEvent) => void) => Promise<unknown> = async () => null;
  let restart: () => Promise<unknown> = async () => null;
  let onmessage: ((m: DownloadEvent) => void) | null = null;
  const bridge: UpdaterBridge = {
    invoke(command, args) {
      calls.push({ command, args });
      if (command === "plugin:updater|check") return checkAnswer();
      if (command === "plugin:updater|download_and_install") return download((m) => onmessage!(m));
      if (command === "plugin:process|restart") return restart();
      return Promise.reject("unexpected");
    },
    channel(handler) {
      onmessage = handler;
      return 1;
    },
  };
  return {
    bridge,
    calls,
    checks: () => calls.filter((c) => c.command === "plugin:updater|check").length,
    answerChecks(f: () => Promise<unknown>) {
      checkAnswer = f;
    },
    onDownload(f: (send: (m: DownloadEvent) => void) => Promise<unknown>) {
      download = f;
    },
    onRestart(f: () => Promise<unknown>) {
      restart = f;
    },
  };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe("UpdateController", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("checks at once and every 6 hours until stopped", async () => {
    const fake = fakeBridge();
    const c = new UpdateController(fake.bridge, { warn: () => {} });
    c.start();
    await flush();
    expect(fake.checks()).toBe(1);
    expect(fake.calls[0].args).toEqual({});
    await vi.advanceTimersByTimeAsync(updateCheckInterval - 1);
    expect(fake.checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.checks()).toBe(2);
    c.stop();
    await vi.advanceTimersByTimeAsync(updateCheckInterval * 3);
    expect(fake.checks()).toBe(2);
  });

  it("announces an update; nothing found or a failed check changes nothing", async () => {
    const fake = fakeBridge();
    const warn = vi.fn();
    const c = new UpdateController(fake.bridge, { warn });
    await c.check();
    expect(c.getState()).toEqual({ stage: "idle" });
    fake.answerChecks(() => Promise.reject("network down"));
    await c.check();
    expect(warn).toHaveBeenCalledWith("update check failed", "network down");
    expect(c.getState()).toEqual({ stage: "idle" });
    fake.answerChecks(async () => update("1.2.0", null));
    await c.check();
    expect(c.getState()).toEqual({ stage: "available", version: "1.2.0", notes: "" });
    fake.answerChecks(async () => null);
    await c.check();
    expect(c.getState()).toEqual({ stage: "available", version: "1.2.0", notes: "" });
  });

  it("downloads with progress, then restarts; a check meanwhile changes nothing", async () => {
    const fake = fakeBridge();
    const c = new UpdateController(fake.bridge, { warn: () => {} });
    const states: unknown[] = [];
    c.subscribe(() => states.push(c.getState()));
    fake.answerChecks(async () => update("1.2.0", "Faster crawls\nFewer bugs"));
    await c.check();
    let finish!: () => void;
    fake.onDownload(
      (send) =>
        new Promise((resolve) => {
          send({ event: "Progress", data: { chunkLength: 10 } });
          send({ event: "Started", data: { contentLength: 200 } });
          send({ event: "Progress", data: { chunkLength: 90 } });
          finish = () => {
            send({ event: "Finished" });
            resolve(null);
          };
        }),
    );
    const installing = c.install();
    await flush();
    expect(states.slice(1)).toEqual([
      { stage: "downloading", version: "1.2.0", done: 0, total: null },
      { stage: "downloading", version: "1.2.0", done: 10, total: null },
      { stage: "downloading", version: "1.2.0", done: 10, total: 200 },
      { stage: "downloading", version: "1.2.0", done: 100, total: 200 },
    ]);
    fake.answerChecks(async () => update("1.3.0"));
    await c.check();
    expect(c.getState()).toEqual({ stage: "downloading", version: "1.2.0", done: 100, total: 200 });
    finish();
    await installing;
    const sent = fake.calls.map((call) => call.command).filter((name) => name !== "plugin:updater|check");
    expect(sent).toEqual(["plugin:updater|download_and_install", "plugin:process|restart"]);
    expect(fake.calls.find((call) => call.command === "plugin:updater|download_and_install")!.args).toEqual({
      onEvent: 1,
      rid: 7,
    });
  });

  it.each([
    ["the download", "signature mismatch", true],
    ["the restart", "restart refused", false],
  ])("a failure of %s shows its text; dismiss, then the next check announces again", async (_what, text, inDownload) => {
    const fake = fakeBridge();
    const c = new UpdateController(fake.bridge, { warn: () => {} });
    fake.answerChecks(async () => update("1.2.0"));
    await c.check();
    if (inDownload) fake.onDownload(() => Promise.reject(text));
    else fake.onRestart(() => Promise.reject(new Error(text)));
    await c.install();
    expect(c.getState()).toEqual({ stage: "error", message: `The update couldn't be installed: ${text}` });
    c.dismissError();
    expect(c.getState()).toEqual({ stage: "idle" });
    await c.check();
    expect(c.getState()).toEqual({ stage: "available", version: "1.2.0", notes: "" });
  });

  it("install without a found update does nothing", async () => {
    const fake = fakeBridge();
    const c = new UpdateController(fake.bridge, { warn: () => {} });
    await c.install();
    expect(fake.calls).toEqual([]);
    expect(c.getState()).toEqual({ stage: "idle" });
  });
});

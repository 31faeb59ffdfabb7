// The update logic behind the sidebar's update chip, free of React: checks at
// start and every `updateCheckInterval`, announces what a check found, and
// installs it on request through the updater plug-in, then restarts.
//
// - A check that finds an update remembers it and, unless a download runs,
//   makes the state "available"; a check that finds nothing, or fails (a
//   console warning "update check failed"), changes nothing.
// - Install streams the download's messages through a channel: "Started"
//   sets the size (null when undeclared), "Progress" adds its bytes, and every
//   message makes the state "downloading" with the figures so far.
// - Any failure of download, installation or restart makes the state "error"
//   with "The update couldn't be installed: " and the error text.
// - Dismiss returns to "idle" and keeps the remembered update, which the next
//   check that finds one announces again.

import { Channel, errorText, invoke } from "../bridge";

export const updateCheckInterval = 21_600_000;

export type UpdateState =
  | { stage: "idle" }
  | { stage: "available"; version: string; notes: string }
  | { stage: "downloading"; version: string; done: number; total: number | null }
  | { stage: "error"; message: string };

/** What the updater's check answers when there is an update. */
export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

/** What the controller needs of the bridge; tests hand in a fake. */
export interface UpdaterBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  channel(onmessage: (message: DownloadEvent) => void): unknown;
}

const shellBridge: UpdaterBridge = {
  invoke: (command, args) => invoke(command, args),
  channel: (onmessage) => new Channel<DownloadEvent>(onmessage),
};

export class UpdateController {
  private current: UpdateState = { stage: "idle" };
  private update: UpdateInfo | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly bridge: UpdaterBridge = shellBridge,
    private readonly log: Pick<Console, "warn"> = console,
  ) {}

  readonly getState = (): UpdateState => this.current;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** Checks now and then every interval until `stop`. */
  start(): void {
    this.stop();
    void this.check();
    this.timer = setInterval(() => void this.check(), updateCheckInterval);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  async check(): Promise<void> {
    let found: UpdateInfo | null;
    try {
      found = (await this.bridge.invoke("plugin:updater|check", {})) as UpdateInfo | null;
    } catch (error) {
      this.log.warn("update check failed", error);
      return;
    }
    if (!found) return;
    this.update = found;
    if (this.current.stage === "downloading") return;
    this.set({ stage: "available", version: found.version, notes: found.body ?? "" });
  }

  readonly install = async (): Promise<void> => {
    const update = this.update;
    if (!update) return;
    const version = update.version;
    let done = 0;
    let total: number | null = null;
    this.set({ stage: "downloading", version, done, total });
    const onEvent = this.bridge.channel((message) => {
      if (message.event === "Started") total = message.data?.contentLength ?? null;
      else if (message.event === "Progress") done += message.data?.chunkLength ?? 0;
      this.set({ stage: "downloading", version, done, total });
    });
    try {
      await this.bridge.invoke("plugin:updater|download_and_install", { onEvent, rid: update.rid });
      await this.bridge.invoke("plugin:process|restart", {});
    } catch (error) {
      this.set({ stage: "error", message: `The update couldn't be installed: ${errorText(error)}` });
    } finally {
      if (onEvent instanceof Channel) onEvent.close();
    }
  };

  readonly dismissError = (): void => {
    this.set({ stage: "idle" });
  };

  private set(next: UpdateState): void {
    this.current = next;
    for (const listener of [...this.listeners]) listener();
  }
}

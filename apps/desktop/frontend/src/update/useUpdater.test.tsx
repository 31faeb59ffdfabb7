// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { updateCheckInterval } from "./updater";
import { useUpdater } from "./useUpdater";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  vi.useRealTimers();
  setTransport(null);
});

function Probe() {
  const { state } = useUpdater();
  return <span>{state.stage === "available" ? state.version : state.stage}</span>;
}

it("checks when mounted and every 6 hours, and stops when unmounted", async () => {
  vi.useFakeTimers();
  let checks = 0;
  setTransport({
    invoke: async (command) => {
      if (command === "plugin:updater|check") checks++;
      return checks === 2 ? { rid: 3, currentVersion: "1.0.0", version: "1.0.1", body: null } : null;
    },
    listen: async () => () => {},
  });
  const container = document.createElement("div");
  const root = createRoot(container);
  await act(async () => root.render(<Probe />));
  expect(checks).toBe(1);
  expect(container.textContent).toBe("idle");

  await act(async () => vi.advanceTimersByTimeAsync(updateCheckInterval));
  expect(checks).toBe(2);
  expect(container.textContent).toBe("1.0.1");

  await act(async () => root.unmount());
  await vi.advanceTimersByTimeAsync(updateCheckInterval * 4);
  expect(checks).toBe(2);
});

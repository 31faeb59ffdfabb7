// The frame's hook on the update controller: checks while the frame is
// mounted, and re-renders when the update state changes.

import { useEffect, useState, useSyncExternalStore } from "react";
import { UpdateController, type UpdateState } from "./updater";

export interface Updater {
  state: UpdateState;
  install: () => void;
  dismissError: () => void;
}

export function useUpdater(): Updater {
  const [controller] = useState(() => new UpdateController());
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);
  return {
    state,
    install: () => void controller.install(),
    dismissError: controller.dismissError,
  };
}

// A transport for view tests: every command call waits until the test
// answers it, so answers can be given in any order.

import { act } from "react";
import type { Args, Transport } from "../../bridge";

export interface HeldCall {
  command: string;
  args: Args;
  answer(value: unknown): Promise<void>;
  fail(text: string): Promise<void>;
}

export function heldTransport() {
  const calls: HeldCall[] = [];
  const transport: Transport = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const settle = (finish: () => void) => act(async () => finish());
        calls.push({
          command,
          args,
          answer: (value) => settle(() => resolve(value)),
          fail: (text) => settle(() => reject(text)),
        });
      });
    },
    async listen() {
      return () => {};
    },
  };
  /** The calls of one command, in the order they were made. */
  const of = (command: string) => calls.filter((c) => c.command === command);
  /** The latest call of one command. */
  const last = (command: string): HeldCall => {
    const found = of(command).at(-1);
    if (!found) throw new Error(`no call of ${command}`);
    return found;
  };
  return { transport, calls, of, last };
}

// A command transport for view tests: every call is recorded and waits for
// the test to answer or fail it, in any order.
import { type Args, setTransport, type Transport } from "../bridge";

export interface PendingCall {
  command: string;
  args: Args;
  answer(value: unknown): void;
  fail(text: string): void;
}

export function heldCommands() {
  const calls: PendingCall[] = [];
  const transport: Transport = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        calls.push({ command, args, answer: resolve, fail: reject });
      });
    },
    async listen() {
      return () => {};
    },
  };
  setTransport(transport);
  return {
    calls,
    /** The calls of one command, oldest first. */
    of: (command: string) => calls.filter((c) => c.command === command),
    /** The latest call of one command. */
    last: (command: string) => {
      const list = calls.filter((c) => c.command === command);
      if (list.length === 0) throw new Error(`no ${command} call`);
      return list[list.length - 1];
    },
  };
}

import { describe, expect, it } from "vitest";
import { downloadLabel } from "./UpdateChip";

describe("the download line", () => {
  it.each([
    [0, null, "Downloading 1.2.0…"],
    [50, null, "Downloading 1.2.0…"],
    [50, 0, "Downloading 1.2.0…"],
    [0, 200, "Downloading 1.2.0… 0%"],
    [101, 200, "Downloading 1.2.0… 51%"],
    [200, 200, "Downloading 1.2.0… 100%"],
  ])("%j of %j bytes: %j", (done, total, text) => {
    expect(downloadLabel("1.2.0", done, total)).toBe(text);
  });
});

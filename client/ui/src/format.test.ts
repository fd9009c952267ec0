import { describe, expect, it } from "vitest";
import { formatBitrate, formatBytes, formatClock, formatDuration, formatMs } from "./format";

describe("formatters", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [999.4, "999 B"],
    [1000, "1.0 KB"],
    [123456, "123 KB"],
    [99_950, "100.0 KB"],
    [86_400_000, "86.4 MB"],
    [98_700_000, "98.7 MB"],
    [1e12, "1.0 TB"],
    [1e15, "1000 TB"],
  ])("formatBytes(%s) = %s", (input, out) => expect(formatBytes(input)).toBe(out));

  it.each([
    [0, "0 bps"],
    [999, "999 bps"],
    [999.5, "1000 bps"],
    [1000, "1 Kbps"],
    [62000, "62 Kbps"],
    [999_999, "1000 Kbps"],
    [1_000_000, "1.0 Mbps"],
    [12_345_678, "12.3 Mbps"],
  ])("formatBitrate(%s) = %s", (input, out) => expect(formatBitrate(input)).toBe(out));

  it.each([
    [-5, "00:00"],
    [0, "00:00"],
    [59_999, "00:59"],
    [60_000, "01:00"],
    [3_599_999, "59:59"],
    [3_600_000, "1:00:00"],
    [2_832_000, "47:12"],
    [360_000_000, "100:00:00"],
  ])("formatDuration(%s) = %s", (input, out) => expect(formatDuration(input)).toBe(out));

  it.each([
    [null, "—"],
    [undefined, "—"],
    [0, "0ms"],
    [12.5, "13ms"],
    [12.49, "12ms"],
    [131.6, "132ms"],
  ])("formatMs(%s) = %s", (input, out) => expect(formatMs(input)).toBe(out));

  it("formatClock gives the local time of day in two-digit fields", () => {
    expect(formatClock(new Date(2026, 0, 2, 14, 5, 9, 700).getTime())).toBe("14:05:09");
    expect(formatClock(new Date(2026, 0, 2, 0, 0, 0).getTime())).toBe("00:00:00");
  });
});

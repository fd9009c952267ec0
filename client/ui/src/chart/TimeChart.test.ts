import { describe, expect, it } from "vitest";
import { clockLabel, yRange } from "./TimeChart";

describe("TimeChart scales", () => {
  it.each([
    { name: "all values none", values: [[null, null]], minMax: 60, top: 60 },
    { name: "no minMax, no values", values: [[]], minMax: undefined, top: 1 },
    { name: "values below the floor", values: [[10, 40, null]], minMax: 60, top: 60 },
    { name: "headroom over the largest value", values: [[100, 20]], minMax: 60, top: 125 },
    { name: "largest across all series", values: [[1], [null, 80]], minMax: 5, top: 100 },
  ])("y range: $name", ({ values, minMax, top }) => {
    expect(yRange(values, minMax)).toEqual([0, top]);
  });

  const base = new Date(2026, 0, 2, 14, 5, 9).getTime();
  it.each([
    { name: "span of exactly 300 s shows minutes and seconds", times: [base, base + 300_000], label: "05:09" },
    { name: "span of 301 s shows hours and minutes", times: [base, base + 301_000], label: "14:05" },
    { name: "a single time shows hours and minutes", times: [base], label: "14:05" },
  ])("x labels: $name", ({ times, label }) => {
    expect(clockLabel(base, times)).toBe(label);
  });
});

import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { tweenValue, useNumberTween } from "./NumberTween";

describe("tweenValue", () => {
  it.each([
    [0, 100],
    [210, 187.5],
    [420, 200],
    [1000, 200],
  ])("100 → 200 after %s ms shows %s", (elapsed, value) => {
    expect(tweenValue(100, 200, elapsed, 420)).toBeCloseTo(value, 9);
  });
});

describe("useNumberTween", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance", "Date"] });
  });
  afterEach(() => vi.useRealTimers());

  it("eases to the new target and settles on it exactly", () => {
    const { result, rerender } = renderHook(({ target }) => useNumberTween(target), { initialProps: { target: 100 as number | null } });
    expect(result.current).toBe(100);
    rerender({ target: 200 });
    act(() => {
      vi.advanceTimersByTime(208);
    });
    expect(result.current!).toBeGreaterThan(180);
    expect(result.current!).toBeLessThan(190);
    act(() => {
      vi.advanceTimersByTime(400);
    });
    expect(result.current).toBe(200);
  });

  it("jumps to and from null without animating", () => {
    const { result, rerender } = renderHook(({ target }) => useNumberTween(target), { initialProps: { target: 100 as number | null } });
    rerender({ target: null });
    expect(result.current).toBeNull();
    rerender({ target: 50 });
    expect(result.current).toBe(50);
  });

  it("a new target starts from the value shown at that moment", () => {
    const { result, rerender } = renderHook(({ target }) => useNumberTween(target), { initialProps: { target: 0 as number | null } });
    rerender({ target: 100 });
    act(() => {
      vi.advanceTimersByTime(208);
    });
    const midway = result.current!;
    expect(midway).toBeGreaterThan(80);
    rerender({ target: 0 });
    act(() => {
      vi.advanceTimersByTime(16);
    });
    // Continuing downwards from the mid-animation value, not from 100 or 0.
    expect(result.current!).toBeLessThan(midway);
    expect(result.current!).toBeGreaterThan(midway - 20);
    act(() => {
      vi.advanceTimersByTime(500);
    });
    expect(result.current).toBe(0);
  });
});

import { useEffect, useRef, useState } from "react";
import type { ReactNode } from "react";

/** Ease-out cubic between start and target after `elapsed` of `duration` milliseconds. */
export function tweenValue(start: number, target: number, elapsed: number, duration: number): number {
  const x = duration <= 0 ? 1 : Math.min(1, elapsed / duration);
  const e = 1 - (1 - x) ** 3;
  return start + (target - start) * e;
}

/** A value that follows `target` smoothly; from or to null it jumps. */
export function useNumberTween(target: number | null, duration = 420): number | null {
  const [shown, setShown] = useState<number | null>(target);
  const shownRef = useRef<number | null>(target);

  useEffect(() => {
    const from = shownRef.current;
    if (target === null || from === null) {
      shownRef.current = target;
      setShown(target);
      return;
    }
    if (from === target) return;
    const startedAt = performance.now();
    let frame = 0;
    const step = () => {
      const elapsed = performance.now() - startedAt;
      const value = tweenValue(from, target, elapsed, duration);
      shownRef.current = value;
      setShown(value);
      if (elapsed < duration) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [target, duration]);

  return shown;
}

export function NumberTween({ target, duration = 420, children }: {
  target: number | null;
  duration?: number;
  children: (value: number | null) => ReactNode;
}) {
  return <>{children(useNumberTween(target, duration))}</>;
}

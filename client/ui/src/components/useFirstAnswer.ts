import { useEffect, useRef } from "react";

/** Asks once when the component first shows; the answer is applied only while it is shown.
 *  A failure leaves things as they were. */
export function useFirstAnswer<T>(ask: () => Promise<T>, apply: (answer: T) => void): void {
  const latest = useRef({ ask, apply });
  latest.current = { ask, apply };
  useEffect(() => {
    let shown = true;
    latest.current.ask().then(
      (answer) => {
        if (shown) latest.current.apply(answer);
      },
      () => {},
    );
    return () => {
      shown = false;
    };
  }, []);
}

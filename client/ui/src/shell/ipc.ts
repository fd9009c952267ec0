// The one global the client injects before any page script runs.
export interface PomuIpc {
  invoke(op: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __POMU_IPC__?: PomuIpc;
  }
}

/** Fixed when the page loads: true inside the client, false in a plain browser (preview). */
export const inShell: boolean = typeof window !== "undefined" && typeof window.__POMU_IPC__ !== "undefined";

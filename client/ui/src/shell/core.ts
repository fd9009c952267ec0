// Command invocation through the client's bridge object (loaded on first use).
export function invoke<T>(op: string, args?: Record<string, unknown>): Promise<T> {
  const ipc = window.__POMU_IPC__;
  if (!ipc) return Promise.reject("not in the client");
  return ipc.invoke(op, args) as Promise<T>;
}

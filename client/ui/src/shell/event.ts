// Client events (loaded on first use). The bridge resolves to a function that unsubscribes.
export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const ipc = window.__POMU_IPC__;
  if (!ipc) return Promise.resolve(() => {});
  return ipc.listen(event, handler);
}

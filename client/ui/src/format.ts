// Display formatters. "Rounded" is to the nearest integer with halves upwards.

const roundHalfUp = (v: number): number => Math.floor(v + 0.5);

/** One fractional digit, halves up, the digit always shown (0 → "0.0"). */
export function oneDecimal(v: number): string {
  return (Math.floor(v * 10 + 0.5) / 10).toFixed(1);
}

export function rounded(v: number): string {
  return String(roundHalfUp(v));
}

const byteUnits = ["KB", "MB", "GB", "TB"];

export function formatBytes(bytes: number): string {
  if (bytes < 1000) return `${rounded(bytes)} B`;
  let value = bytes;
  let unit = -1;
  while (value >= 1000 && unit < byteUnits.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value >= 100 ? rounded(value) : oneDecimal(value)} ${byteUnits[unit]}`;
}

export function formatBitrate(bps: number): string {
  if (bps < 1000) return `${rounded(bps)} bps`;
  if (bps < 1_000_000) return `${rounded(bps / 1000)} Kbps`;
  return `${oneDecimal(bps / 1_000_000)} Mbps`;
}

const two = (n: number): string => String(n).padStart(2, "0");

export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h >= 1 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export function formatClock(tMs: number): string {
  const d = new Date(tMs);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function formatMs(ms: number | null | undefined): string {
  return ms == null ? "—" : `${rounded(ms)}ms`;
}

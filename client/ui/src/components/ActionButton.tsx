import type { ButtonHTMLAttributes, ReactNode } from "react";

export interface ActionButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  kind?: "primary" | "secondary" | "quiet";
  busy?: boolean;
  busyLabel?: string;
  children?: ReactNode;
}

export function ActionButton({ kind = "primary", busy = false, busyLabel, disabled, children, className, type, ...rest }: ActionButtonProps) {
  const classes = ["button", kind, busy ? "busy" : null, className].filter(Boolean).join(" ");
  return (
    <button {...rest} type={type ?? "button"} className={classes} disabled={busy || !!disabled}>
      {busy ? (
        <>
          <span className="spinner" role="status" aria-label={busyLabel ?? "진행 중"} />
          {busyLabel ? <span>{busyLabel}</span> : null}
        </>
      ) : (
        children
      )}
    </button>
  );
}

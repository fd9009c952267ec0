import type { ReactNode } from "react";

/** A folder path that wraps only after its separators (backslash, and "/" on Linux). */
export function PathText({ path }: { path: string }) {
  const parts = path.split(/(?<=[\\/])/);
  return (
    <>
      {parts.map((part, i) => (
        <span key={i}>
          {part}
          {i < parts.length - 1 ? <wbr /> : null}
        </span>
      ))}
    </>
  );
}

export function AlertLine({ tone = "warn", children }: { tone?: "warn" | "bad"; children: ReactNode }) {
  return (
    <p className={`alert ${tone}`} role="status">
      {children}
    </p>
  );
}

export function BandDivider() {
  return <div className="band" aria-hidden="true" />;
}

export interface InfoRowProps {
  title: ReactNode;
  sub?: ReactNode;
  value?: ReactNode;
  quiet?: boolean;
}

export function InfoRow({ title, sub, value, quiet }: InfoRowProps) {
  const hasSub = sub !== undefined && sub !== null && sub !== "" && sub !== false;
  const hasValue = value !== undefined && value !== null;
  return (
    <div className="row">
      <div className="row-main">
        <div className="row-title">{title}</div>
        {hasSub ? <div className="row-sub">{sub}</div> : null}
      </div>
      {hasValue ? (
        <div className={quiet ? "row-value quiet" : "row-value"} title={typeof value === "string" ? value : undefined}>
          {value}
        </div>
      ) : null}
    </div>
  );
}

export interface ChoiceOption<T extends string> {
  value: T;
  label: string;
}

export function ChoiceChips<T extends string>({ value, options, onChange, label }: {
  value: T;
  options: ChoiceOption<T>[];
  onChange: (value: T) => void;
  label: string;
}) {
  return (
    <div className="chips" role="group" aria-label={label}>
      {options.map((o) => (
        <button key={o.value} type="button" className="chip" aria-pressed={o.value === value} onClick={() => onChange(o.value)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}

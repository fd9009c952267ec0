import { Minus, X } from "lucide-react";
import type { MouseEvent } from "react";
import { minimizeWindow, startDragging, toggleMaximize } from "./api";
import { ActionButton } from "./components/ActionButton";

export type Tab = "home" | "stats" | "settings";

/** The custom title bar: pressing the bar itself moves the window, a double press toggles maximised. */
export function TitleBar({ onClose }: { onClose: () => void }) {
  const onMouseDown = (e: MouseEvent<HTMLElement>) => {
    if (e.button !== 0 || !(e.target as HTMLElement).hasAttribute("data-drag-region")) return;
    // The system's move loop takes over the pointer after the first press, so the second press of
    // a double click is recognised here rather than by a dblclick event.
    if (e.detail === 2) toggleMaximize().catch(() => {});
    else startDragging().catch(() => {});
  };
  return (
    <header className="titlebar" data-drag-region="" onMouseDown={onMouseDown}>
      <div className="titlebar-space" data-drag-region="" />
      <button type="button" className="titlebar-button" aria-label="최소화" onClick={() => minimizeWindow().catch(() => {})}>
        <Minus size={15} aria-hidden="true" />
      </button>
      <button type="button" className="titlebar-button close" aria-label="닫기" onClick={onClose}>
        <X size={15} aria-hidden="true" />
      </button>
    </header>
  );
}

function HomeIcon() {
  return (
    <svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true">
      <path
        fill="currentColor"
        fillRule="evenodd"
        d="M7 6h10a5 5 0 0 1 5 5v3a4 4 0 0 1-7.3 2.3L13.8 15h-3.6l-.9 1.3A4 4 0 0 1 2 14v-3a5 5 0 0 1 5-5Zm-.5 3v2H4.5v2h2v2h2v-2h2v-2h-2V9h-2Zm10 1.5a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3Z"
      />
    </svg>
  );
}

function StatsIcon() {
  return (
    <svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true">
      <rect x="3.5" y="12" width="4" height="9" rx="2" fill="currentColor" />
      <rect x="10" y="3" width="4" height="18" rx="2" fill="currentColor" />
      <rect x="16.5" y="8" width="4" height="13" rx="2" fill="currentColor" />
    </svg>
  );
}

function SettingsIcon() {
  return (
    <svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true">
      <rect x="3" y="4.5" width="18" height="3" rx="1.5" fill="currentColor" />
      <rect x="3" y="10.5" width="18" height="3" rx="1.5" fill="currentColor" />
      <rect x="3" y="16.5" width="18" height="3" rx="1.5" fill="currentColor" />
    </svg>
  );
}

const tabs: { id: Tab; label: string; icon: () => JSX.Element }[] = [
  { id: "home", label: "게임", icon: HomeIcon },
  { id: "stats", label: "통계", icon: StatsIcon },
  { id: "settings", label: "설정", icon: SettingsIcon },
];

export function TabBar({ tab, onTab }: { tab: Tab; onTab: (tab: Tab) => void }) {
  return (
    <nav className="tabs" aria-label="메뉴">
      {tabs.map(({ id, label, icon: Icon }) => (
        <button key={id} type="button" className="tab" aria-current={id === tab ? "page" : undefined} onClick={() => onTab(id)}>
          <Icon />
          <span>{label}</span>
        </button>
      ))}
    </nav>
  );
}

export function OfflineView({ onRetry }: { onRetry: () => void }) {
  return (
    <div className="fill">
      <div className="content view">
        <div className="page-head">
          <h1 className="title">
            Pomu 서비스에
            <br />
            연결하지 못했어요
          </h1>
          <p className="subtitle">{"PC를 다시 시작하거나\nPomu를 다시 설치해 주세요."}</p>
        </div>
      </div>
      <div className="bottom">
        <ActionButton onClick={onRetry}>다시 시도</ActionButton>
      </div>
    </div>
  );
}

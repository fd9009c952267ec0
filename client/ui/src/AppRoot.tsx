import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { serviceRequest, setRefreshHook, showWindow, startedHidden } from "./api";
import { OfflineView, TabBar, TitleBar } from "./Chrome";
import type { Tab } from "./Chrome";
import { useLauncherTracker } from "./LauncherTracker";
import { readStorage, writeStorage } from "./storage";
import { applyTheme, initialTheme } from "./theme";
import type { Theme } from "./theme";
import { useWindowControl } from "./WindowControl";
import type { AppState, Sample } from "./types";
import { DriverInstallView } from "./views/DriverInstallView";
import { GameSelectView } from "./views/GameSelectView";
import { SessionView } from "./views/SessionView";
import { SettingsView } from "./views/SettingsView";
import { SignInView } from "./views/SignInView";
import { StatsView } from "./views/StatsView";

const POLL_MS = 1000;

export function initialTab(): Tab {
  const screen = new URLSearchParams(window.location.search).get("screen");
  return screen === "stats" || screen === "settings" ? screen : "home";
}

export function AppRoot() {
  const [state, setState] = useState<AppState | null>(null);
  const [history, setHistory] = useState<Sample[]>([]);
  const [offline, setOffline] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const [tab, setTab] = useState<Tab>(initialTab);
  const [theme, setTheme] = useState<Theme>(initialTheme);
  const [autoLaunch, setAutoLaunchState] = useState(() => readStorage("autoLaunch") === "1");
  const shown = useRef(false);

  const pollState = useCallback(async () => {
    try {
      const reply = await serviceRequest({ cmd: "state" });
      if (reply.kind !== "state") return;
      setState(reply.state);
      setOffline(false);
      setNow(Date.now());
      if (reply.state.session) {
        const h = await serviceRequest({ cmd: "history" });
        if (h.kind === "history") setHistory(h.samples);
      } else {
        setHistory([]);
      }
    } catch {
      setOffline(true);
    }
  }, []);

  useEffect(() => {
    setRefreshHook(pollState);
    void pollState();
    const timer = setInterval(() => {
      if (document.visibilityState !== "hidden") void pollState();
    }, POLL_MS);
    return () => {
      clearInterval(timer);
      setRefreshHook(null);
    };
  }, [pollState]);

  useEffect(() => {
    if (shown.current || (!state && !offline)) return;
    shown.current = true;
    startedHidden().then(
      (hidden) => {
        if (!hidden) showWindow().catch(() => {});
      },
      () => {},
    );
  }, [state, offline]);

  useLayoutEffect(() => applyTheme(theme), [theme]);

  const setAutoLaunch = useCallback((on: boolean) => {
    setAutoLaunchState(on);
    writeStorage("autoLaunch", on ? "1" : "0");
  }, []);

  const launcher = useLauncherTracker(state);
  const shell = useWindowControl(state);

  let body: JSX.Element | null;
  if (offline) body = <OfflineView onRetry={() => void pollState()} />;
  else if (!state) body = <div className="fill" />;
  else if (!state.device) body = <SignInView />;
  else if (!state.driver.installed) body = <DriverInstallView state={state} />;
  else {
    let view: JSX.Element;
    if (tab === "home") {
      view = state.session ? (
        <SessionView state={state} session={state.session} history={history} now={now} launcher={launcher} shell={shell} />
      ) : (
        <GameSelectView state={state} autoLaunch={autoLaunch} launcher={launcher} />
      );
    } else if (tab === "stats") {
      view = <StatsView session={state.session} history={history} now={now} linkAssist={state.linkAssist} />;
    } else {
      view = (
        <SettingsView
          state={state}
          theme={theme}
          onTheme={setTheme}
          autoLaunch={autoLaunch}
          onAutoLaunch={setAutoLaunch}
          prefs={shell.prefs}
          onPrefs={shell.changePrefs}
        />
      );
    }
    body = (
      <>
        <div className="fill" key={tab}>
          {view}
        </div>
        <TabBar tab={tab} onTab={setTab} />
      </>
    );
  }

  return (
    <div className="app">
      <TitleBar onClose={shell.requestClose} />
      {body}
      {shell.dialogs}
    </div>
  );
}

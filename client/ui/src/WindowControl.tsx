import { useCallback, useEffect, useRef, useState } from "react";
import type { ReactNode } from "react";
import { defaultPrefs, errorText, getPrefs, hideToTray, listenEvent, quitApp, serviceCommand, setPrefs } from "./api";
import { ActionButton } from "./components/ActionButton";
import { SheetDialog } from "./components/SheetDialog";
import { ToggleSwitch } from "./components/Switch";
import { useFirstAnswer } from "./components/useFirstAnswer";
import { sessionGameRunning } from "./LauncherTracker";
import type { AppState, CloseAction, Prefs } from "./types";

export type WindowDialog = "none" | "close" | "quit-running" | "stop-running";

export interface Shell {
  prefs: Prefs;
  changePrefs: (partial: Partial<Prefs>) => void;
  requestClose: () => void;
  requestStop: () => void;
  stopping: boolean;
  stopError: string;
  dialogs: ReactNode;
}

export function useWindowControl(state: AppState | null): Shell {
  const [prefs, setPrefsState] = useState<Prefs>(defaultPrefs);
  const [dialog, setDialog] = useState<WindowDialog>("none");
  const [remember, setRemember] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [stopError, setStopError] = useState("");

  // Handlers subscribed once at start act on the values of the latest render.
  const live = useRef({ prefs, running: false, hasSession: false });
  live.current = { prefs, running: sessionGameRunning(state), hasSession: !!state?.session };

  useFirstAnswer(getPrefs, (p) => {
    live.current.prefs = p;
    setPrefsState(p);
  });

  const changePrefs = useCallback((partial: Partial<Prefs>) => {
    const merged = { ...live.current.prefs, ...partial };
    live.current.prefs = merged;
    setPrefsState(merged);
    setPrefs(merged).catch(() => {});
  }, []);

  const quitRequest = useCallback(() => {
    if (live.current.running) setDialog("quit-running");
    else quitApp().catch(() => {});
  }, []);

  const hide = useCallback(() => {
    hideToTray().catch(() => {});
  }, []);

  const requestClose = useCallback(() => {
    const action = live.current.prefs.closeAction;
    if (action === "tray") hide();
    else if (action === "quit") quitRequest();
    else {
      setRemember(false);
      setDialog("close");
    }
  }, [hide, quitRequest]);

  const stop = useCallback(async () => {
    setStopping(true);
    setStopError("");
    try {
      await serviceCommand({ cmd: "stop" });
    } catch (e) {
      setStopError(errorText(e));
    } finally {
      setStopping(false);
      setDialog("none");
    }
  }, []);

  const requestStop = useCallback(() => {
    if (live.current.running) setDialog("stop-running");
    else void stop();
  }, [stop]);

  const rememberRef = useRef(remember);
  rememberRef.current = remember;
  const choose = useCallback(
    (action: Exclude<CloseAction, "ask">) => {
      if (rememberRef.current) changePrefs({ closeAction: action });
      setDialog("none");
      if (action === "tray") hide();
      else quitRequest();
    },
    [changePrefs, hide, quitRequest],
  );

  useEffect(() => {
    const subscriptions = [
      listenEvent("close-requested", () => requestClose()),
      listenEvent("confirm-stop", () => setDialog("stop-running")),
      listenEvent("confirm-quit", () => setDialog("quit-running")),
    ];
    return () => {
      for (const s of subscriptions) s.then((unlisten) => unlisten(), () => {});
    };
  }, [requestClose]);

  const close = () => setDialog("none");
  const hasSession = !!state?.session;

  const dialogs = (
    <>
      <SheetDialog
        open={dialog === "close"}
        onClose={close}
        title="창을 닫을까요?"
        text={
          hasSession
            ? "트레이로 숨기면 연결은 그대로 유지돼요.\n종료하면 연결도 함께 끊겨요."
            : "트레이로 숨기면 오른쪽 아래에서 계속 실행돼요.\n트레이 아이콘을 누르면 다시 열려요."
        }
        actions={
          <>
            <ActionButton kind="secondary" onClick={() => choose("quit")}>
              종료
            </ActionButton>
            <ActionButton onClick={() => choose("tray")}>트레이로 숨기기</ActionButton>
          </>
        }
      >
        <div className="remember">
          <div className="remember-main">
            <div className="remember-title">이 선택 기억하기</div>
            <div className="remember-sub">설정에서 언제든 바꿀 수 있어요</div>
          </div>
          <ToggleSwitch checked={remember} onChange={setRemember} label="이 선택 기억하기" />
        </div>
      </SheetDialog>
      <SheetDialog
        open={dialog === "quit-running"}
        onClose={close}
        title="게임이 아직 켜져 있어요"
        text={"종료하면 게임 접속도 함께 끊겨요.\n게임을 먼저 끄는 걸 권해요."}
        actions={
          <>
            <ActionButton kind="secondary" data-safe-choice onClick={close}>
              닫기
            </ActionButton>
            <ActionButton onClick={() => quitApp().catch(() => {})}>그래도 종료</ActionButton>
          </>
        }
      />
      <SheetDialog
        open={dialog === "stop-running"}
        onClose={close}
        locked={stopping}
        title="게임이 아직 켜져 있어요"
        text={"지금 끊으면 게임 접속도 함께 끊겨요.\n게임을 먼저 끄는 걸 권해요."}
        actions={
          <>
            <ActionButton kind="secondary" data-safe-choice disabled={stopping} onClick={close}>
              닫기
            </ActionButton>
            <ActionButton busy={stopping} busyLabel="끊는 중" onClick={() => void stop()}>
              그래도 끊기
            </ActionButton>
          </>
        }
      />
    </>
  );

  return { prefs, changePrefs, requestClose, requestStop, stopping, stopError, dialogs };
}

import { useState } from "react";
import { autostartEnabled, errorText, serviceCommand, setAutostart } from "../api";
import { ActionButton } from "../components/ActionButton";
import { BandDivider, ChoiceChips, InfoRow, PathText } from "../components/Basics";
import { GameThumb } from "../components/GameThumb";
import { SheetDialog } from "../components/SheetDialog";
import { SwitchRow } from "../components/Switch";
import { useFirstAnswer } from "../components/useFirstAnswer";
import type { Theme } from "../theme";
import type { AppState, CloseAction, GameInfo, Prefs } from "../types";
import { FolderPickSheet } from "./FolderPickSheet";

/** The folder that holds the program: the path without its last separator and what follows. */
export function programFolder(exePath: string): string {
  const cut = Math.max(exePath.lastIndexOf("\\"), exePath.lastIndexOf("/"));
  return cut < 0 ? exePath : exePath.slice(0, cut);
}

export function SettingsView({ state, theme, onTheme, autoLaunch, onAutoLaunch, prefs, onPrefs }: {
  state: AppState;
  theme: Theme;
  onTheme: (theme: Theme) => void;
  autoLaunch: boolean;
  onAutoLaunch: (on: boolean) => void;
  prefs: Prefs;
  onPrefs: (partial: Partial<Prefs>) => void;
}) {
  const [autostart, setAutostartShown] = useState(false);
  const [logoutOpen, setLogoutOpen] = useState(false);
  const [folderGameId, setFolderGameId] = useState<string | null>(null);
  const [loggingOut, setLoggingOut] = useState(false);
  const [logoutError, setLogoutError] = useState("");
  const [creditsOpen, setCreditsOpen] = useState(false);
  const hasSession = state.session !== null;
  const folderGame: GameInfo | undefined = folderGameId === null ? undefined : state.games.find((g) => g.id === folderGameId);

  useFirstAnswer(autostartEnabled, setAutostartShown);

  const changeAutostart = (on: boolean) => {
    setAutostartShown(on);
    setAutostart(on).catch(() => setAutostartShown(!on));
  };

  const logout = async () => {
    setLoggingOut(true);
    setLogoutError("");
    try {
      await serviceCommand({ cmd: "forget" });
    } catch (e) {
      setLogoutError(errorText(e));
      setLoggingOut(false);
    }
  };

  return (
    <div className="content view">
      <div className="page-head">
        <h1 className="title">설정</h1>
      </div>
      <div className="section-label">게임 폴더</div>
      {state.games.map((game) => (
        <div key={game.id} className="row game">
          <GameThumb game={game} />
          <div className="row-main">
            <div className="row-title">{game.name}</div>
            <div className="row-sub">{game.exePath ? <PathText path={programFolder(game.exePath)} /> : "아직 선택하지 않았어요"}</div>
          </div>
          <button type="button" className="text-button" disabled={hasSession} onClick={() => setFolderGameId(game.id)}>
            {game.exePath ? "변경" : "선택"}
          </button>
        </div>
      ))}
      {hasSession ? <p className="footnote compact">연결을 끊으면 폴더를 바꿀 수 있어요.</p> : null}
      <BandDivider />
      <div className="section-label">화면</div>
      <ChoiceChips<Theme>
        label="테마"
        value={theme}
        onChange={onTheme}
        options={[
          { value: "system", label: "시스템" },
          { value: "light", label: "라이트" },
          { value: "dark", label: "다크" },
        ]}
      />
      <div className="spacer-8" />
      <BandDivider />
      <div className="section-label">연결</div>
      <SwitchRow title="연결되면 게임 바로 실행" checked={autoLaunch} onChange={onAutoLaunch} />
      <SwitchRow
        title="게임을 끄면 연결 끊기"
        sub="게임이 15초 넘게 꺼져 있으면 끊어요"
        checked={prefs.stopWhenGameExits}
        onChange={(on) => onPrefs({ stopWhenGameExits: on })}
      />
      <SwitchRow
        title="연결 안정화"
        sub="연결이 불안정하면 자동으로 보완해요"
        checked={state.linkAssist}
        onChange={(on) => {
          serviceCommand({ cmd: "setLinkAssist", enabled: on }).catch(() => {});
        }}
      />
      <BandDivider />
      <div className="section-label">앱</div>
      <SwitchRow title="Windows를 켤 때 실행" sub="트레이에서 조용히 시작해요" checked={autostart} onChange={changeAutostart} />
      <SwitchRow
        title="알림 받기"
        sub="연결이 끊기거나 다시 연결되면 알려드려요"
        checked={prefs.notifications}
        onChange={(on) => onPrefs({ notifications: on })}
      />
      <div className="section-label">창의 X 버튼을 누르면</div>
      <ChoiceChips<CloseAction>
        label="창의 X 버튼을 누르면"
        value={prefs.closeAction}
        onChange={(closeAction) => onPrefs({ closeAction })}
        options={[
          { value: "ask", label: "매번 묻기" },
          { value: "tray", label: "트레이로 숨기기" },
          { value: "quit", label: "종료" },
        ]}
      />
      <div className="spacer-8" />
      <BandDivider />
      <div className="section-label">이 PC</div>
      <InfoRow title="계정" value={state.device?.email ?? "—"} quiet />
      <InfoRow title="기기 이름" value={state.device?.name ?? "—"} quiet />
      <InfoRow title="앱 버전" value={state.serviceVersion} quiet />
      <BandDivider />
      <div className="logout-block">
        <ActionButton kind="quiet" disabled={hasSession} onClick={() => setLogoutOpen(true)}>
          로그아웃
        </ActionButton>
      </div>
      {hasSession ? <p className="footnote compact center">연결을 끊으면 로그아웃할 수 있어요.</p> : null}
      <button type="button" className="link-button fold-toggle" aria-expanded={creditsOpen} onClick={() => setCreditsOpen(!creditsOpen)}>
        오픈소스 라이선스
      </button>
      {creditsOpen ? (
        <div className="credits">
          <p>Linux netfilter queue (libnetfilter_queue, libmnl)</p>
          <p>WireGuard® (Pomu 자체 구현)</p>
          <p>Pretendard · uPlot · React · Radix UI · Lucide</p>
          <p className="credits-mark">WireGuard®는 Jason A. Donenfeld의 등록 상표예요.</p>
        </div>
      ) : null}
      {folderGame ? (
        <FolderPickSheet game={folderGame} open onClose={() => setFolderGameId(null)} onDone={() => setFolderGameId(null)} />
      ) : null}
      <SheetDialog
        open={logoutOpen}
        onClose={() => setLogoutOpen(false)}
        locked={loggingOut}
        title="로그아웃할까요?"
        text={"이 PC의 등록이 해제돼요.\n다시 쓰려면 로그인하면 돼요."}
        error={logoutError}
        actions={
          <>
            <ActionButton kind="secondary" data-safe-choice disabled={loggingOut} onClick={() => setLogoutOpen(false)}>
              닫기
            </ActionButton>
            <ActionButton busy={loggingOut} busyLabel="로그아웃하는 중" onClick={() => void logout()}>
              로그아웃
            </ActionButton>
          </>
        }
      />
    </div>
  );
}

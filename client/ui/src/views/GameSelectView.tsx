import { Check } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { errorText, openUpdate, serviceCommand } from "../api";
import { ActionButton } from "../components/ActionButton";
import { AlertLine } from "../components/Basics";
import { GameThumb } from "../components/GameThumb";
import { SheetDialog } from "../components/SheetDialog";
import type { Launcher } from "../LauncherTracker";
import type { AppState, GameInfo } from "../types";
import { FolderPickSheet } from "./FolderPickSheet";

export type StartCheck = "none" | "running" | "conflict";
export type StartStep = "nothing" | "running-dialog" | "conflict-dialog" | "start";

/** Which step the start checks take, given what the player has already overridden. */
export function startStep(game: GameInfo | undefined, warnings: string[], overridden: StartCheck): StartStep {
  if (!game) return "nothing";
  if (overridden === "none" && game.running) return "running-dialog";
  if (overridden !== "conflict" && warnings.length > 0) return "conflict-dialog";
  return "start";
}

export function gameSubLine(game: GameInfo): string {
  if (game.running) return "지금 실행 중이에요";
  if (game.installed) return game.regionLabel;
  return "시작할 때 설치 폴더를 골라요";
}

export function GameSelectView({ state, autoLaunch, launcher }: {
  state: AppState;
  autoLaunch: boolean;
  launcher: Pick<Launcher, "launchWhenConnected">;
}) {
  const games = state.games;
  const [selectedId, setSelectedId] = useState<string | null>(() => (games.length === 1 ? games[0].id : null));
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState("");
  const [dialog, setDialog] = useState<"none" | "running" | "conflict">("none");
  const [sheetOpen, setSheetOpen] = useState(false);
  const [startAfterFolder, setStartAfterFolder] = useState(false);

  const selected = selectedId === null ? undefined : games.find((g) => g.id === selectedId);
  const conflictNames = state.warnings.join(", ");

  useEffect(() => {
    if (selectedId === null && games.length === 1) setSelectedId(games[0].id);
  }, [games, selectedId]);

  const start = useCallback(
    async (game: GameInfo) => {
      setDialog("none");
      setStarting(true);
      setStartError("");
      launcher.launchWhenConnected(autoLaunch ? game.id : null);
      try {
        await serviceCommand({ cmd: "start", game: game.id });
      } catch (e) {
        launcher.launchWhenConnected(null);
        setStartError(errorText(e));
      } finally {
        setStarting(false);
      }
    },
    [autoLaunch, launcher],
  );

  const runChecks = (overridden: StartCheck) => {
    const step = startStep(selected, state.warnings, overridden);
    if (step === "running-dialog") setDialog("running");
    else if (step === "conflict-dialog") setDialog("conflict");
    else if (step === "start" && selected) void start(selected);
  };

  const onStart = () => {
    if (!selected) return;
    if (selected.installed) runChecks("none");
    else setSheetOpen(true);
  };

  const installed = selected?.installed ?? false;
  useEffect(() => {
    if (startAfterFolder && installed) {
      setStartAfterFolder(false);
      runChecks("none");
    }
    // runChecks reads this render's values; only these two changes trigger it.
  }, [startAfterFolder, installed]);

  const alert = startError || state.lastError || "";
  const closeDialog = () => setDialog("none");

  return (
    <>
      <div className="content view">
        <div className="page-head">
          <h1 className="title">어떤 게임을 할까요?</h1>
        </div>
        {games.map((game) => (
          <button key={game.id} type="button" className="row game" aria-pressed={game.id === selectedId} onClick={() => setSelectedId(game.id)}>
            <GameThumb game={game} />
            <div className="row-main">
              <div className="row-title">{game.name}</div>
              <div className="row-sub">{gameSubLine(game)}</div>
            </div>
            <div className="game-check">{game.id === selectedId ? <Check size={22} strokeWidth={2.6} aria-hidden="true" /> : null}</div>
          </button>
        ))}
        {games.length === 0 ? <p className="footnote">아직 지원하는 게임이 없어요.</p> : null}
        <p className="footnote">{"게임만 Pomu로 연결돼요.\n크롬이나 카카오톡은 지금 그대로예요."}</p>
        {state.update ? (
          <button type="button" className="update" onClick={() => openUpdate().catch(() => {})}>
            새 버전이 나왔어요<span>받기</span>
          </button>
        ) : null}
        {state.warnings.length > 0 ? (
          <AlertLine tone="warn">
            <strong>{conflictNames}</strong> 먼저 꺼 주세요.
          </AlertLine>
        ) : null}
        {alert ? <AlertLine tone="bad">{alert}</AlertLine> : null}
      </div>
      <div className="bottom">
        <ActionButton disabled={!selected} busy={starting} busyLabel="연결하는 중" onClick={onStart}>
          시작하기
        </ActionButton>
      </div>
      {selected ? (
        <FolderPickSheet
          game={selected}
          open={sheetOpen}
          onClose={() => setSheetOpen(false)}
          onDone={() => {
            setSheetOpen(false);
            setStartAfterFolder(true);
          }}
        />
      ) : null}
      <SheetDialog
        open={dialog === "running"}
        onClose={closeDialog}
        title="게임이 이미 켜져 있어요"
        text={"지금 연결하면 게임 접속이 한 번 끊겨요.\n게임을 끄고 시작하는 걸 권해요."}
        actions={
          <>
            <ActionButton kind="secondary" onClick={() => runChecks("running")}>
              그래도 시작
            </ActionButton>
            <ActionButton data-safe-choice onClick={closeDialog}>
              닫기
            </ActionButton>
          </>
        }
      />
      <SheetDialog
        open={dialog === "conflict"}
        onClose={closeDialog}
        title={`${conflictNames}도 켜져 있어요`}
        text={"넥슨 게임은 런처와 보안 프로그램을 함께 써요.\n그 게임의 일부 연결도 미국을 거칠 수 있어요."}
        actions={
          <>
            <ActionButton kind="secondary" onClick={() => runChecks("conflict")}>
              그래도 시작
            </ActionButton>
            <ActionButton data-safe-choice onClick={closeDialog}>
              닫기
            </ActionButton>
          </>
        }
      />
    </>
  );
}

import { useEffect, useState } from "react";
import { errorText, pickFolder, serviceCommand } from "../api";
import { ActionButton } from "../components/ActionButton";
import { SheetDialog } from "../components/SheetDialog";
import type { GameInfo } from "../types";

/** The install hint split at backslashes, empty pieces dropped. */
export function hintParts(hint: string | null): string[] {
  return hint ? hint.split("\\").filter((p) => p !== "") : [];
}

/** "C:" shows as the drive's name in the system folder dialog. */
export function addressLabel(part: string): string {
  return /^[A-Za-z]:$/.test(part) ? `로컬 디스크 (${part.toUpperCase()})` : part;
}

function Marker({ n }: { n: number }) {
  return (
    <span className="marker" aria-hidden="true">
      {n}
    </span>
  );
}

function FolderIcon() {
  return (
    <svg width="18" height="16" viewBox="0 0 18 16" aria-hidden="true">
      <path d="M1 3a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H3a2 2 0 0 1-2-2V3Z" fill="#f4bf4f" />
      <path d="M1 6h16v7a2 2 0 0 1-2 2H3a2 2 0 0 1-2-2V6Z" fill="#ffd978" />
    </svg>
  );
}

/** A drawn miniature of the system folder dialog with the game's folder highlighted. */
export function FolderDialogPicture({ folder, parents }: { folder: string; parents: string[] }) {
  return (
    <div className="picker" role="img" aria-label={`Windows 폴더 창에서 ${folder} 폴더를 고르는 모습`}>
      <div className="picker-title">게임이 설치된 폴더 선택</div>
      <div className="picker-address">
        {parents.map((part, i) => (
          <span key={i}>
            {i > 0 ? <i>›</i> : null}
            {addressLabel(part)}
          </span>
        ))}
      </div>
      <div className="picker-list">
        <div className="picker-head">이름</div>
        <div className="picker-row">
          <FolderIcon />
          <span className="picker-name">{folder}</span>
          <Marker n={1} />
        </div>
      </div>
      <div className="picker-foot">
        <span className="picker-label">폴더:</span>
        <span className="picker-input">{folder}</span>
        <span className="picker-button confirm">폴더 선택</span>
        <Marker n={2} />
        <span className="picker-button">취소</span>
      </div>
    </div>
  );
}

export function FolderPickSheet({ game, open, onClose, onDone }: {
  game: GameInfo;
  open: boolean;
  onClose: () => void;
  onDone: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  // A sheet opened anew starts without the failure of an earlier attempt.
  useEffect(() => {
    if (open) setError("");
  }, [open]);
  const parts = hintParts(game.installHint);
  const folder = parts.length > 0 ? parts[parts.length - 1] : null;
  const parents = parts.slice(0, -1);

  const choose = async () => {
    setError("");
    setBusy(true);
    try {
      const path = await pickFolder(game.id);
      if (path) {
        await serviceCommand({ cmd: "setGamePath", game: game.id, path });
        onDone();
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <SheetDialog
      open={open}
      onClose={onClose}
      locked={busy}
      title="게임이 설치된 폴더를 골라 주세요"
      text={folder ? "폴더 창이 열리면 그림처럼 골라 주세요." : "폴더 창에서 게임이 설치된 폴더를 골라 주세요."}
      error={error}
      actions={
        <>
          <ActionButton kind="secondary" data-safe-choice disabled={busy} onClick={onClose}>
            닫기
          </ActionButton>
          <ActionButton busy={busy} busyLabel="폴더 고르는 중" onClick={() => void choose()}>
            폴더 창 열기
          </ActionButton>
        </>
      }
    >
      {folder ? (
        <>
          <FolderDialogPicture folder={folder} parents={parents} />
          <ol className="steps">
            <li>
              <Marker n={1} />
              <span>
                <b>{folder}</b> 폴더를 눌러요
              </span>
            </li>
            <li>
              <Marker n={2} />
              <span>
                오른쪽 아래 <b>폴더 선택</b>을 눌러요
              </span>
            </li>
          </ol>
          <p className="sheet-note">{`다른 드라이브에 설치했다면\n그곳의 ${folder} 폴더를 골라 주세요.`}</p>
        </>
      ) : null}
    </SheetDialog>
  );
}

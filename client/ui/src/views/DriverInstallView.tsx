import { useState } from "react";
import { errorText, serviceCommand } from "../api";
import { ActionButton } from "../components/ActionButton";
import { AlertLine } from "../components/Basics";
import type { AppState } from "../types";

export function DriverInstallView({ state }: { state: AppState }) {
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const installing = state.driverInstalling || busy;
  const alert = error || state.lastError || "";

  const install = async () => {
    setError("");
    setBusy(true);
    try {
      await serviceCommand({ cmd: "installDriver" });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="fill">
      <div className="content view">
        <div className="page-head">
          <h1 className="title">
            처음 한 번만
            <br />
            설치가 필요해요
          </h1>
          <p className="subtitle">{"게임만 따로 연결하는 프로그램을 설치해요.\n인터넷이 잠깐 끊길 수 있어요."}</p>
        </div>
        {alert ? <AlertLine tone="bad">{alert}</AlertLine> : null}
      </div>
      <div className="bottom">
        <ActionButton busy={installing} busyLabel="설치하는 중" onClick={() => void install()}>
          설치하기
        </ActionButton>
      </div>
    </div>
  );
}

import { useEffect, useRef, useState } from "react";
import type { FormEvent } from "react";
import { computerName, errorText, loginRequest, serviceCommand } from "../api";
import { ActionButton } from "../components/ActionButton";
import { useFirstAnswer } from "../components/useFirstAnswer";

export type SignInMode = "login" | "signup";

const REJECTED = "가입이 승인되지 않았어요.";
export const APPROVAL_POLL_MS = 15_000;

// Unicode white space and line breaks, U+0085 included (\s and trim() miss it).
const SPACE = /\p{White_Space}/u;
const EDGE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

/** The e-mail as validated and sent: without white space before and after it. */
export function trimEmail(email: string): string {
  return email.replace(EDGE_SPACE, "");
}

/** An address with no white space, one "@" with text before it, and a "." inside the part after it. */
export function isValidEmail(trimmed: string): boolean {
  if (SPACE.test(trimmed)) return false;
  const parts = trimmed.split("@");
  if (parts.length !== 2) return false;
  const [local, domain] = parts;
  if (local.length === 0) return false;
  for (let i = 1; i < domain.length - 1; i++) if (domain[i] === ".") return true;
  return false;
}

export function canSubmit(mode: SignInMode, email: string, password: string, confirm: string): boolean {
  if (!isValidEmail(trimEmail(email))) return false;
  if (mode === "login") return password.length > 0;
  return password.length >= 8 && password === confirm;
}

export function SignInView() {
  const [mode, setMode] = useState<SignInMode>("login");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [waiting, setWaiting] = useState(false);
  const [name, setName] = useState("내 PC");
  const busyRef = useRef(false);

  useFirstAnswer(computerName, setName);

  const trimmed = trimEmail(email);
  const signup = mode === "signup";
  const mismatch = signup && confirm !== "" && confirm !== password;
  const submittable = canSubmit(mode, email, password, confirm);

  const onRejected = () => {
    setWaiting(false);
    setPassword("");
    setError(REJECTED);
  };

  const onBack = () => {
    setWaiting(false);
    setPassword("");
    setConfirm("");
    setMode("login");
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!submittable || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError("");
    try {
      if (signup) await serviceCommand({ cmd: "signup", email: trimmed, password });
      const result = await loginRequest(trimmed, password, name);
      if (result === "pending") setWaiting(true);
      else if (result === "rejected") onRejected();
    } catch (err) {
      setError(errorText(err));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  if (waiting) return <ApprovalWaitView email={trimmed} password={password} name={name} onRejected={onRejected} onBack={onBack} />;

  const errorLine = error || (mismatch ? "비밀번호가 서로 달라요." : "");
  return (
    <form className="fill" onSubmit={submit} noValidate>
      <div className="content view">
        <div className="page-head">
          <h1 className="title">{signup ? "계정을 만들어 주세요" : "로그인해 주세요"}</h1>
          <p className="subtitle">{signup ? "가입하면 관리자 승인 후 쓸 수 있어요." : "Pomu를 쓰려면 로그인이 필요해요."}</p>
        </div>
        <div className="field">
          <label htmlFor="email">이메일</label>
          <input
            id="email"
            className="input text"
            type="email"
            autoFocus
            autoComplete="username"
            spellCheck={false}
            placeholder="name@example.com"
            value={email}
            onChange={(e) => {
              setError("");
              setEmail(e.target.value);
            }}
          />
        </div>
        <div className="field">
          <label htmlFor="password">비밀번호</label>
          <input
            id="password"
            className="input text"
            type="password"
            autoComplete={signup ? "new-password" : "current-password"}
            placeholder={signup ? "8자 이상" : undefined}
            value={password}
            onChange={(e) => {
              setError("");
              setPassword(e.target.value);
            }}
          />
        </div>
        {signup ? (
          <div className="field">
            <label htmlFor="confirm">비밀번호 확인</label>
            <input
              id="confirm"
              className={mismatch ? "input text invalid" : "input text"}
              type="password"
              autoComplete="new-password"
              aria-invalid={mismatch}
              value={confirm}
              onChange={(e) => setConfirm(e.target.value)}
            />
          </div>
        ) : null}
        <p className="form-error" role="alert">
          {errorLine}
        </p>
      </div>
      <div className="bottom">
        <ActionButton type="submit" disabled={!submittable} busy={busy} busyLabel={signup ? "가입하는 중" : "로그인하는 중"}>
          {signup ? "가입하기" : "로그인"}
        </ActionButton>
        <ActionButton
          kind="quiet"
          type="button"
          onClick={() => {
            setMode(signup ? "login" : "signup");
            setError("");
            setConfirm("");
          }}
        >
          {signup ? "이미 계정이 있어요" : "처음이라면 가입하기"}
        </ActionButton>
      </div>
    </form>
  );
}

export function ApprovalWaitView({ email, password, name, onRejected, onBack }: {
  email: string;
  password: string;
  name: string;
  onRejected: () => void;
  onBack: () => void;
}) {
  const latest = useRef({ email, password, name, onRejected });
  latest.current = { email, password, name, onRejected };

  useEffect(() => {
    let shown = true;
    const timer = setInterval(() => {
      const { email: e, password: p, name: n } = latest.current;
      loginRequest(e, p, n).then(
        (result) => {
          if (shown && result === "rejected") latest.current.onRejected();
        },
        () => {},
      );
    }, APPROVAL_POLL_MS);
    return () => {
      shown = false;
      clearInterval(timer);
    };
  }, []);

  return (
    <div className="fill">
      <div className="content view">
        <div className="page-head">
          <h1 className="title">
            승인을
            <br />
            기다리고 있어요
          </h1>
          <p className="subtitle">{"관리자가 승인하면 바로 시작돼요.\n이 창은 그대로 두셔도 돼요."}</p>
        </div>
        <p className="page-note">{email}</p>
      </div>
      <div className="bottom">
        <ActionButton kind="secondary" onClick={onBack}>
          다른 계정으로 로그인
        </ActionButton>
      </div>
    </div>
  );
}

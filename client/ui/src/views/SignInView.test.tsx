import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { canSubmit, isValidEmail, SignInView, trimEmail } from "./SignInView";

const api = vi.hoisted(() => ({
  computerName: vi.fn<() => Promise<string>>(),
  loginRequest: vi.fn<(e: string, p: string, n: string) => Promise<"ok" | "pending" | "rejected">>(),
  serviceCommand: vi.fn<(r: unknown) => Promise<void>>(),
}));
vi.mock("../api", async (importOriginal) => ({ ...(await importOriginal<typeof import("../api")>()), ...api }));

describe("e-mail and submit rules", () => {
  it.each([
    ["a@b.c", true],
    ["player@pomu.gg", true],
    ["a@b.c.d", true],
    ["a@bc", false],
    ["a@.com", false],
    ["a@com.", false],
    ["@b.com", false],
    ["a@b@c.com", false],
    ["a b@c.com", false],
    ["a@b.c\u00a0x", false],
    ["a\u0085b@c.de", false],
    ["a@b\u2028.de", false],
    ["ab.com", false],
    ["", false],
  ])("%j valid: %s", (email, valid) => expect(isValidEmail(email)).toBe(valid));

  it.each([
    [" \t a@b.co \n", "a@b.co"],
    ["\u0085a@b.co\u0085", "a@b.co"],
    ["\u3000a@b.co\u2029", "a@b.co"],
    ["a@b.co", "a@b.co"],
  ])("%j is sent as %j", (typed, sent) => expect(trimEmail(typed)).toBe(sent));

  it.each([
    { mode: "login", email: "  a@b.co  ", password: "x", confirm: "", ok: true },
    { mode: "login", email: "a@b.co", password: "", confirm: "", ok: false },
    { mode: "login", email: "a@bco", password: "x", confirm: "", ok: false },
    { mode: "signup", email: "a@b.co", password: "1234567", confirm: "1234567", ok: false },
    { mode: "signup", email: "a@b.co", password: "12345678", confirm: "12345678", ok: true },
    { mode: "signup", email: "a@b.co", password: "12345678", confirm: "12345679", ok: false },
    { mode: "signup", email: "a@b.co", password: " 234567 ", confirm: " 234567 ", ok: true },
  ] as const)("$mode $email / $password / $confirm → $ok", ({ mode, email, password, confirm, ok }) => {
    expect(canSubmit(mode, email, password, confirm)).toBe(ok);
  });
});

describe("SignInView", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    api.computerName.mockReset().mockResolvedValue("MY-DESKTOP");
    api.loginRequest.mockReset();
    api.serviceCommand.mockReset().mockResolvedValue(undefined);
  });
  afterEach(() => vi.useRealTimers());

  const type = (id: string, value: string) => fireEvent.change(document.getElementById(id)!, { target: { value } });
  const submitButton = () => document.querySelector<HTMLButtonElement>('button[type="submit"]')!;
  const submit = async () => {
    await act(async () => {
      fireEvent.submit(document.querySelector("form")!);
    });
  };

  it("sign-up: mismatch marks the confirmation, switching modes keeps e-mail and password", async () => {
    render(<SignInView />);
    await act(async () => {});
    fireEvent.click(screen.getByText("처음이라면 가입하기"));
    expect(screen.getByRole("heading").textContent).toBe("계정을 만들어 주세요");
    type("email", "a@b.co");
    type("password", "12345678");
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe("");
    type("confirm", "1234");
    expect(alert.textContent).toBe("비밀번호가 서로 달라요.");
    expect(document.getElementById("confirm")!.className).toBe("input text invalid");
    expect(document.getElementById("confirm")!.getAttribute("aria-invalid")).toBe("true");
    expect(submitButton().disabled).toBe(true);
    type("confirm", "12345678");
    expect(submitButton().disabled).toBe(false);
    fireEvent.click(screen.getByText("이미 계정이 있어요"));
    expect(document.getElementById("confirm")).toBeNull();
    expect((document.getElementById("email") as HTMLInputElement).value).toBe("a@b.co");
    expect((document.getElementById("password") as HTMLInputElement).value).toBe("12345678");
    fireEvent.click(screen.getByText("처음이라면 가입하기"));
    expect((document.getElementById("confirm") as HTMLInputElement).value).toBe("");
  });

  it("sign-up sends the trimmed e-mail, then logs in with the PC's name", async () => {
    api.loginRequest.mockResolvedValue("ok");
    render(<SignInView />);
    await act(async () => {});
    fireEvent.click(screen.getByText("처음이라면 가입하기"));
    type("email", "  new@pomu.gg ");
    type("password", "12345678");
    type("confirm", "12345678");
    await submit();
    expect(api.serviceCommand).toHaveBeenCalledWith({ cmd: "signup", email: "new@pomu.gg", password: "12345678" });
    expect(api.loginRequest).toHaveBeenCalledWith("new@pomu.gg", "12345678", "MY-DESKTOP");
  });

  it.each([
    { name: "an error reply shows its text", login: () => Promise.reject(new Error("이메일이나 비밀번호가 맞지 않아요.")), text: "이메일이나 비밀번호가 맞지 않아요.", password: "pw" },
    { name: "an unreachable service shows the client's text", login: () => Promise.reject("No such file or directory (os error 2)"), text: "No such file or directory (os error 2)", password: "pw" },
    { name: "a rejection clears the password", login: () => Promise.resolve("rejected" as const), text: "가입이 승인되지 않았어요.", password: "" },
  ])("login: $name", async ({ login, text, password }) => {
    api.loginRequest.mockImplementation(login);
    render(<SignInView />);
    type("email", "a@b.co");
    type("password", "pw");
    await submit();
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect((document.getElementById("password") as HTMLInputElement).value).toBe(password);
    expect(submitButton().textContent).toBe("로그인");
    type("email", "b@b.co");
    expect(screen.getByRole("alert").textContent).toBe("");
  });

  it("uses 내 PC while the name has not arrived or the command failed", async () => {
    api.computerName.mockRejectedValue("no");
    api.loginRequest.mockResolvedValue("ok");
    render(<SignInView />);
    type("email", "a@b.co");
    type("password", "pw");
    await submit();
    expect(api.loginRequest).toHaveBeenCalledWith("a@b.co", "pw", "내 PC");
  });

  it("pending waits for approval and logs in again every 15 seconds until rejected", async () => {
    api.loginRequest.mockResolvedValue("pending");
    render(<SignInView />);
    await act(async () => {});
    type("email", " wait@pomu.gg ");
    type("password", "pw");
    await submit();
    expect(screen.getByRole("heading").textContent).toBe("승인을기다리고 있어요");
    expect(screen.getByText("wait@pomu.gg")).toBeTruthy();
    expect(api.loginRequest).toHaveBeenCalledTimes(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(14_999);
    });
    expect(api.loginRequest).toHaveBeenCalledTimes(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(api.loginRequest).toHaveBeenCalledTimes(2);
    expect(api.loginRequest).toHaveBeenLastCalledWith("wait@pomu.gg", "pw", "MY-DESKTOP");
    api.loginRequest.mockRejectedValueOnce(new Error("network"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(15_000);
    });
    expect(screen.getByText("다른 계정으로 로그인")).toBeTruthy();
    api.loginRequest.mockResolvedValue("rejected");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(15_000);
    });
    expect(screen.getByRole("alert").textContent).toBe("가입이 승인되지 않았어요.");
    expect((document.getElementById("email") as HTMLInputElement).value).toBe("wait@pomu.gg");
    const calls = api.loginRequest.mock.calls.length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30_000);
    });
    expect(api.loginRequest).toHaveBeenCalledTimes(calls);
  });

  it("다른 계정으로 로그인 returns to an empty login form", async () => {
    api.loginRequest.mockResolvedValue("pending");
    render(<SignInView />);
    fireEvent.click(screen.getByText("처음이라면 가입하기"));
    type("email", "a@b.co");
    type("password", "12345678");
    type("confirm", "12345678");
    await submit();
    fireEvent.click(screen.getByText("다른 계정으로 로그인"));
    expect(screen.getByRole("heading").textContent).toBe("로그인해 주세요");
    expect((document.getElementById("password") as HTMLInputElement).value).toBe("");
    expect((document.getElementById("email") as HTMLInputElement).value).toBe("a@b.co");
  });
});

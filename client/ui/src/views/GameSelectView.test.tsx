import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { appState, game } from "../fixtures";
import type { AppState, GameInfo, Request } from "../types";
import { addressLabel, FolderDialogPicture, hintParts } from "./FolderPickSheet";
import { gameSubLine, GameSelectView, startStep } from "./GameSelectView";

const api = vi.hoisted(() => ({
  serviceCommand: vi.fn<(r: Request) => Promise<void>>(),
  pickFolder: vi.fn<(id: string) => Promise<string | null>>(),
  openUpdate: vi.fn<() => Promise<void>>(),
  gameIcon: vi.fn(async () => null),
}));
vi.mock("../api", async (importOriginal) => ({ ...(await importOriginal<typeof import("../api")>()), ...api }));

describe("start checks", () => {
  const g = (running: boolean) => game({ running });
  it.each([
    { game: undefined, warnings: [], overridden: "none", step: "nothing" },
    { game: g(false), warnings: [], overridden: "none", step: "start" },
    { game: g(true), warnings: [], overridden: "none", step: "running-dialog" },
    { game: g(true), warnings: ["FC 온라인"], overridden: "none", step: "running-dialog" },
    { game: g(true), warnings: ["FC 온라인"], overridden: "running", step: "conflict-dialog" },
    { game: g(true), warnings: [], overridden: "running", step: "start" },
    { game: g(false), warnings: ["FC 온라인"], overridden: "none", step: "conflict-dialog" },
    { game: g(true), warnings: ["FC 온라인"], overridden: "conflict", step: "start" },
  ] as const)("running $game.running, warnings $warnings, overridden $overridden → $step", ({ game: gm, warnings, overridden, step }) => {
    expect(startStep(gm as GameInfo | undefined, [...warnings], overridden)).toBe(step);
  });

  it.each([
    [{ running: true, installed: true }, "지금 실행 중이에요"],
    [{ running: true, installed: false }, "지금 실행 중이에요"],
    [{ running: false, installed: true }, "미국 서버"],
    [{ running: false, installed: false }, "시작할 때 설치 폴더를 골라요"],
  ])("row line for %j is %s", (over, line) => expect(gameSubLine(game(over))).toBe(line));
});

describe("folder picture", () => {
  it.each([
    ["C:\\Nexon\\Library\\maplestorycw", ["C:", "Nexon", "Library", "maplestorycw"]],
    ["\\\\server\\share\\\\game\\", ["server", "share", "game"]],
    [null, []],
  ])("hint %j splits into %j", (hint, parts) => expect(hintParts(hint)).toEqual(parts));

  it.each([
    ["C:", "로컬 디스크 (C:)"],
    ["d:", "로컬 디스크 (D:)"],
    ["CD:", "CD:"],
    ["1:", "1:"],
    ["Nexon", "Nexon"],
  ])("address part %s shows as %s", (part, label) => expect(addressLabel(part)).toBe(label));

  it("draws the built-in hint: drive, parents and the highlighted folder", () => {
    render(<FolderDialogPicture folder="maplestorycw" parents={["C:", "Nexon", "Library"]} />);
    const picture = screen.getByRole("img");
    expect(picture.getAttribute("aria-label")).toBe("Windows 폴더 창에서 maplestorycw 폴더를 고르는 모습");
    expect(picture.querySelector(".picker-address")!.textContent).toBe("로컬 디스크 (C:)›Nexon›Library");
    expect(picture.querySelector(".picker-row")!.textContent).toBe("maplestorycw1");
  });
});

describe("GameSelectView", () => {
  let state: AppState;
  const launchWhenConnected = vi.fn();
  beforeEach(() => {
    api.serviceCommand.mockReset().mockResolvedValue(undefined);
    api.pickFolder.mockReset();
    launchWhenConnected.mockReset();
  });

  const view = (st: AppState, autoLaunch = false) => (
    <GameSelectView state={st} autoLaunch={autoLaunch} launcher={{ launchWhenConnected }} />
  );
  const startButton = () => screen.getByText("시작하기").closest("button")!;

  it("selects the only game at once; with two nothing is selected until the player picks", () => {
    const { unmount } = render(view(appState()));
    expect(startButton().disabled).toBe(false);
    expect(screen.getByRole("button", { pressed: true })).toBeTruthy();
    unmount();
    render(view(appState({ games: [game(), game({ id: "other", name: "Other" })] })));
    expect(startButton().disabled).toBe(true);
    fireEvent.click(screen.getByText("Other"));
    expect(startButton().disabled).toBe(false);
  });

  it("keeps a vanished selection without picking another game", () => {
    const two = appState({ games: [game(), game({ id: "other", name: "Other" })] });
    const { rerender } = render(view(two));
    fireEvent.click(screen.getByText("Other"));
    rerender(view(appState({ games: [game()] })));
    expect(startButton().disabled).toBe(true);
  });

  it("running game and two conflicts: running dialog, then conflict dialog, then the start", async () => {
    state = appState({ games: [game({ running: true })], warnings: ["FC 온라인", "Discord"] });
    render(view(state, true));
    fireEvent.click(startButton());
    expect(screen.getByRole("dialog").querySelector(".sheet-title")!.textContent).toBe("게임이 이미 켜져 있어요");
    fireEvent.click(screen.getByText("그래도 시작"));
    expect(screen.getByRole("dialog").querySelector(".sheet-title")!.textContent).toBe("FC 온라인, Discord도 켜져 있어요");
    expect(api.serviceCommand).not.toHaveBeenCalled();
    await act(async () => {
      fireEvent.click(screen.getByText("그래도 시작"));
    });
    expect(api.serviceCommand).toHaveBeenCalledWith({ cmd: "start", game: "maplestory-classic-world" });
    expect(launchWhenConnected.mock.calls).toEqual([["maplestory-classic-world"]]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a refused start shows the service's text and disarms launch-when-connected", async () => {
    api.serviceCommand.mockRejectedValue(new Error("드라이버를 먼저 설치해 주세요."));
    render(view(appState({ lastError: "예전 오류" }), true));
    expect(document.querySelector(".alert.bad")!.textContent).toBe("예전 오류");
    await act(async () => {
      fireEvent.click(startButton());
    });
    expect(document.querySelector(".alert.bad")!.textContent).toBe("드라이버를 먼저 설치해 주세요.");
    expect(launchWhenConnected.mock.calls).toEqual([["maplestory-classic-world"], [null]]);
  });

  it("a game without a folder opens the sheet; after the folder is stored the start follows", async () => {
    const notInstalled = appState({ games: [game({ installed: false, exePath: null })] });
    const { rerender } = render(view(notInstalled));
    fireEvent.click(startButton());
    const sheet = screen.getByRole("dialog");
    expect(sheet.querySelector(".sheet-text")!.textContent).toBe("폴더 창이 열리면 그림처럼 골라 주세요.");
    expect(sheet.querySelector(".sheet-note")!.textContent).toBe("다른 드라이브에 설치했다면\n그곳의 maplestorycw 폴더를 골라 주세요.");

    api.pickFolder.mockResolvedValueOnce(null);
    await act(async () => {
      fireEvent.click(screen.getByText("폴더 창 열기"));
    });
    expect(api.serviceCommand).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog")).toBeTruthy();

    api.serviceCommand.mockRejectedValueOnce(new Error("이 폴더에서 게임을 찾지 못했어요."));
    api.pickFolder.mockResolvedValueOnce("D:\\wrong");
    await act(async () => {
      fireEvent.click(screen.getByText("폴더 창 열기"));
    });
    expect(screen.getByRole("dialog").querySelector(".sheet-error")!.textContent).toBe("이 폴더에서 게임을 찾지 못했어요.");

    api.pickFolder.mockResolvedValueOnce("C:\\Nexon\\Library\\maplestorycw");
    api.serviceCommand.mockImplementationOnce(async () => {
      // The command refreshes the state before it resolves.
      rerender(view(appState()));
    });
    await act(async () => {
      fireEvent.click(screen.getByText("폴더 창 열기"));
    });
    expect(api.serviceCommand.mock.calls.slice(-2)).toEqual([
      [{ cmd: "setGamePath", game: "maplestory-classic-world", path: "C:\\Nexon\\Library\\maplestorycw" }],
      [{ cmd: "start", game: "maplestory-classic-world" }],
    ]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("without an install hint the sheet shows no picture, steps or note", () => {
    render(view(appState({ games: [game({ installed: false, exePath: null, installHint: null })] })));
    fireEvent.click(startButton());
    const sheet = screen.getByRole("dialog");
    expect(sheet.querySelector(".sheet-text")!.textContent).toBe("폴더 창에서 게임이 설치된 폴더를 골라 주세요.");
    expect(sheet.querySelector(".picker, .steps, .sheet-note")).toBeNull();
  });

  it("shows the update, the conflicts and an empty catalog", () => {
    render(view(appState({ games: [], warnings: ["FC 온라인"], update: { version: "0.2.0", url: "https://x" } })));
    expect(screen.getByText("아직 지원하는 게임이 없어요.")).toBeTruthy();
    expect(document.querySelector(".update")!.textContent).toBe("새 버전이 나왔어요받기");
    expect(document.querySelector(".alert.warn")!.innerHTML).toBe("<strong>FC 온라인</strong> 먼저 꺼 주세요.");
  });
});

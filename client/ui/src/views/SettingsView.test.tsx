import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { appState, game, session } from "../fixtures";
import type { AppState, Prefs, Request } from "../types";
import { programFolder, SettingsView } from "./SettingsView";

const api = vi.hoisted(() => ({
  serviceCommand: vi.fn<(r: Request) => Promise<void>>(),
  autostartEnabled: vi.fn<() => Promise<boolean>>(),
  setAutostart: vi.fn<(on: boolean) => Promise<void>>(),
  gameIcon: vi.fn(async () => null),
}));
vi.mock("../api", async (importOriginal) => ({ ...(await importOriginal<typeof import("../api")>()), ...api }));

const prefs: Prefs = { closeAction: "ask", notifications: true, stopWhenGameExits: false };

async function renderSettings(st: AppState) {
  const onPrefs = vi.fn();
  const onTheme = vi.fn();
  const onAutoLaunch = vi.fn();
  render(<SettingsView state={st} theme="system" onTheme={onTheme} autoLaunch={false} onAutoLaunch={onAutoLaunch} prefs={prefs} onPrefs={onPrefs} />);
  await act(async () => {});
  return { onPrefs, onTheme, onAutoLaunch };
}

const switchOf = (title: string) => screen.getByRole("switch", { name: title });

describe("SettingsView", () => {
  beforeEach(() => {
    api.serviceCommand.mockReset().mockResolvedValue(undefined);
    api.autostartEnabled.mockReset().mockResolvedValue(false);
    api.setAutostart.mockReset().mockResolvedValue(undefined);
  });

  it.each([
    ["C:\\Nexon\\Library\\maplestorycw\\appdata\\MapleStory.exe", "C:\\Nexon\\Library\\maplestorycw\\appdata"],
    ["/home/p/Games/maple/MapleStory.exe", "/home/p/Games/maple"],
    ["MapleStory.exe", "MapleStory.exe"],
  ])("the folder of %s is %s", (path, folder) => expect(programFolder(path)).toBe(folder));

  it.each([
    { name: "with a session", session: true },
    { name: "without a session", session: false },
  ])("$name the folder and logout buttons and their notes follow", async ({ session: has }) => {
    await renderSettings(appState({ session: has ? session() : null }));
    expect((screen.getByText("변경") as HTMLButtonElement).disabled).toBe(has);
    expect((screen.getByText("로그아웃").closest("button") as HTMLButtonElement).disabled).toBe(has);
    expect(!!screen.queryByText("연결을 끊으면 폴더를 바꿀 수 있어요.")).toBe(has);
    expect(!!screen.queryByText("연결을 끊으면 로그아웃할 수 있어요.")).toBe(has);
  });

  it("shows the program's folder, wrapping only after separators, or 아직 선택하지 않았어요", async () => {
    await renderSettings(appState({ games: [game(), game({ id: "b", name: "B", exePath: null })] }));
    const sub = screen.getByText("변경").closest(".row")!.querySelector(".row-sub")!;
    expect(sub.textContent).toBe("C:\\Nexon\\Library\\maplestorycw\\appdata");
    expect(sub.querySelectorAll("wbr")).toHaveLength(4);
    expect(screen.getByText("선택").closest(".row")!.textContent).toContain("아직 선택하지 않았어요");
  });

  it("sends each switch and chip to where it is stored", async () => {
    const { onPrefs, onTheme, onAutoLaunch } = await renderSettings(appState({ device: null }));
    fireEvent.click(switchOf("게임을 끄면 연결 끊기"));
    fireEvent.click(switchOf("알림 받기"));
    fireEvent.click(screen.getByText("트레이로 숨기기"));
    expect(onPrefs.mock.calls).toEqual([[{ stopWhenGameExits: true }], [{ notifications: false }], [{ closeAction: "tray" }]]);
    fireEvent.click(screen.getByText("다크"));
    expect(onTheme).toHaveBeenCalledWith("dark");
    fireEvent.click(switchOf("연결되면 게임 바로 실행"));
    expect(onAutoLaunch).toHaveBeenCalledWith(true);
    await act(async () => {
      fireEvent.click(switchOf("연결 안정화"));
    });
    expect(api.serviceCommand).toHaveBeenCalledWith({ cmd: "setLinkAssist", enabled: false });
    // The switch shows the service's value until the state says otherwise.
    expect(switchOf("연결 안정화").getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("계정").closest(".row")!.querySelector(".row-value")!.textContent).toBe("—");
    expect(screen.getByText("기기 이름").closest(".row")!.querySelector(".row-value")!.textContent).toBe("—");
    expect(screen.getByText("앱 버전").closest(".row")!.querySelector(".row-value")!.textContent).toBe("0.1.0");
  });

  it.each([
    { name: "accepted", fail: false, shown: "true" },
    { name: "refused by the shell", fail: true, shown: "false" },
  ])("autostart switch $name", async ({ fail, shown }) => {
    if (fail) api.setAutostart.mockRejectedValue("operation not allowed: autostart|enable");
    await renderSettings(appState());
    await act(async () => {
      fireEvent.click(switchOf("Windows를 켤 때 실행"));
    });
    expect(api.setAutostart).toHaveBeenCalledWith(true);
    expect(switchOf("Windows를 켤 때 실행").getAttribute("aria-checked")).toBe(shown);
  });

  it("a failed logout shows its text in the dialog, which stays open", async () => {
    api.serviceCommand.mockRejectedValue(new Error("잠시 후 다시 시도해 주세요."));
    await renderSettings(appState());
    fireEvent.click(screen.getByText("로그아웃"));
    const dialog = screen.getByRole("dialog");
    await act(async () => {
      fireEvent.click(dialog.querySelector(".button.primary")!);
    });
    expect(api.serviceCommand).toHaveBeenCalledWith({ cmd: "forget" });
    expect(screen.getByRole("dialog").querySelector(".sheet-error")!.textContent).toBe("잠시 후 다시 시도해 주세요.");
  });

  it("unfolds the credits", async () => {
    await renderSettings(appState());
    const fold = screen.getByText("오픈소스 라이선스");
    expect(fold.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(fold);
    expect(fold.getAttribute("aria-expanded")).toBe("true");
    expect(document.querySelectorAll(".credits p")).toHaveLength(4);
    expect(document.querySelector(".credits-mark")).toBeTruthy();
  });
});

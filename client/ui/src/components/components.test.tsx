import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { game } from "../fixtures";
import { ActionButton } from "./ActionButton";
import { ChoiceChips, InfoRow, PathText } from "./Basics";
import { GameThumb } from "./GameThumb";
import { SheetDialog } from "./SheetDialog";

const gameIcon = vi.hoisted(() => vi.fn<(id: string) => Promise<string | null>>());
vi.mock("../api", async (importOriginal) => ({ ...(await importOriginal<typeof import("../api")>()), gameIcon }));

describe("PathText", () => {
  it.each([
    ["C:\\Nexon\\Library\\maplestorycw", ["C:\\", "Nexon\\", "Library\\", "maplestorycw"]],
    ["/home/player/Games/cw", ["/", "home/", "player/", "Games/", "cw"]],
    ["plain", ["plain"]],
  ])("%s may break only after its separators", (path, pieces) => {
    const { container } = render(<PathText path={path} />);
    expect(container.textContent).toBe(path);
    const spans = Array.from(container.querySelectorAll("span"));
    expect(spans.map((s) => s.textContent)).toEqual(pieces);
    expect(container.querySelectorAll("wbr")).toHaveLength(pieces.length - 1);
  });
});

describe("InfoRow", () => {
  it.each([
    { value: 0, shown: "0" },
    { value: "", shown: "" },
    { value: undefined, shown: null },
    { value: null, shown: null },
  ])("value $value", ({ value, shown }) => {
    const { container } = render(<InfoRow title="t" sub="" value={value} />);
    expect(container.querySelector(".row-sub")).toBeNull();
    expect(container.querySelector(".row-value")?.textContent ?? null).toBe(shown);
  });
});

describe("ActionButton", () => {
  it.each([
    { busyLabel: undefined, label: "진행 중", text: "" },
    { busyLabel: "끊는 중", label: "끊는 중", text: "끊는 중" },
  ])("busy with label $busyLabel cannot be pressed and shows the spinner", ({ busyLabel, label, text }) => {
    const onClick = vi.fn();
    render(
      <ActionButton busy busyLabel={busyLabel} onClick={onClick}>
        연결 끊기
      </ActionButton>,
    );
    const button = screen.getByRole("button") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.className).toBe("button primary busy");
    expect(screen.getByRole("status").getAttribute("aria-label")).toBe(label);
    expect(button.textContent).toBe(text);
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
  });
});

describe("ChoiceChips", () => {
  it("marks the chosen option and reports every press, also of the chosen one", () => {
    const onChange = vi.fn();
    render(
      <ChoiceChips
        label="기간"
        value="300"
        onChange={onChange}
        options={[
          { value: "60", label: "1분" },
          { value: "300", label: "5분" },
        ]}
      />,
    );
    expect(screen.getByRole("group", { name: "기간" })).toBeTruthy();
    expect(screen.getByText("5분").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("1분").getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(screen.getByText("5분"));
    fireEvent.click(screen.getByText("1분"));
    expect(onChange.mock.calls).toEqual([["300"], ["60"]]);
  });
});

describe("SheetDialog", () => {
  it.each([
    { locked: false, closes: 2 },
    { locked: true, closes: 0 },
  ])("locked $locked: Escape and a press outside ask $closes times; the sheet stays until open changes", async ({ locked, closes }) => {
    const onClose = vi.fn();
    const { rerender } = render(<SheetDialog open onClose={onClose} locked={locked} title="제목" text="본문" error="실패" actions={<button>확인</button>} />);
    const dialog = screen.getByRole("dialog");
    expect(dialog.getAttribute("aria-labelledby")).toBe(screen.getByText("제목").id);
    expect(dialog.getAttribute("aria-describedby")).toBe(screen.getByText("본문").id);
    expect(screen.getByRole("alert").textContent).toBe("실패");
    fireEvent.keyDown(dialog, { key: "Escape" });
    // The outside-press watch starts a moment after the sheet opens.
    await act(() => new Promise((r) => setTimeout(r, 0)));
    fireEvent.pointerDown(document.querySelector(".overlay")!);
    expect(onClose).toHaveBeenCalledTimes(closes);
    expect(screen.getByRole("dialog")).toBeTruthy();
    rerender(<SheetDialog open={false} onClose={onClose} title="제목" text="본문" actions={null} />);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("GameThumb", () => {
  beforeEach(() => gameIcon.mockReset());

  it("a game without a program file never asks for the icon and shows the catalog image", async () => {
    const { container } = render(<GameThumb game={game({ exePath: null, image: "https://img.pomu.gg/x.png" })} />);
    await act(async () => {});
    expect(gameIcon).not.toHaveBeenCalled();
    expect(container.querySelector(".thumb.logo img")!.getAttribute("src")).toBe("https://img.pomu.gg/x.png");
  });

  it("prefers the program icon; without it the image; a failed image falls to the letter for good", async () => {
    gameIcon.mockResolvedValueOnce("data:image/png;base64,AAAA").mockResolvedValueOnce(null);
    const g = game({ image: "https://img.pomu.gg/x.png" });
    const { container, rerender } = render(<GameThumb game={g} small />);
    await act(async () => {});
    expect(container.querySelector(".thumb.icon.small img")!.getAttribute("src")).toBe("data:image/png;base64,AAAA");
    rerender(<GameThumb game={{ ...g, exePath: "D:\\other\\MapleStory.exe" }} small />);
    await act(async () => {});
    const img = container.querySelector(".thumb.logo.small img")!;
    fireEvent.error(img);
    expect(container.querySelector("img")).toBeNull();
    const letter = container.querySelector(".thumb span")!;
    expect([letter.textContent, letter.getAttribute("aria-hidden")]).toEqual(["G", "true"]);
  });

  it("drops a late icon for a game that changed meanwhile", async () => {
    let answerFirst!: (v: string) => void;
    gameIcon.mockImplementationOnce(() => new Promise((r) => (answerFirst = r))).mockResolvedValueOnce(null);
    const { container, rerender } = render(<GameThumb game={game({ id: "a", name: "Alpha" })} />);
    rerender(<GameThumb game={game({ id: "b", name: "Beta" })} />);
    await act(async () => answerFirst("data:image/png;base64,OLD"));
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe("B");
  });
});

// Browser preview: the page address picks the scenario. Read once when the page loads.
import { preview } from "./PreviewService";

/** The first button whose accessible label equals the text or whose text contains it. */
export function findButton(text: string, root: ParentNode = document): HTMLButtonElement | null {
  for (const button of Array.from(root.querySelectorAll("button"))) {
    if (button.getAttribute("aria-label") === text || (button.textContent ?? "").includes(text)) return button;
  }
  return null;
}

export function startPreview(): void {
  const service = preview();
  const { width, click } = service.params;
  if (width !== null) document.documentElement.style.width = `${width}px`;
  service.start();
  if (click !== null) setTimeout(() => findButton(click)?.click(), 500);
}

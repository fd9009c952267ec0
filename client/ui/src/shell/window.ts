// Operations on the current window (loaded on first use).
import { invoke } from "./core";

export const show = (): Promise<void> => invoke("window|show");
export const minimize = (): Promise<void> => invoke("window|minimize");
export const startDragging = (): Promise<void> => invoke("window|start_dragging");
export const toggleMaximize = (): Promise<void> => invoke("window|toggle_maximize");

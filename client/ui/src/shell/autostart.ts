// The per-user login autostart entry (loaded on first use).
import { invoke } from "./core";

export const isEnabled = (): Promise<boolean> => invoke("autostart|is_enabled");
export const enable = (): Promise<void> => invoke("autostart|enable");
export const disable = (): Promise<void> => invoke("autostart|disable");

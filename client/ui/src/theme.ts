import { readStorage, writeStorage } from "./storage";

export type Theme = "system" | "light" | "dark";

export function initialTheme(): Theme {
  const fromQuery = new URLSearchParams(window.location.search).get("theme");
  if (fromQuery === "dark" || fromQuery === "light") return fromQuery;
  const stored = readStorage("theme");
  return stored === "light" || stored === "dark" ? stored : "system";
}

/** "system" leaves the colours to the style sheet's media query; the others pin them. */
export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
  writeStorage("theme", theme);
}

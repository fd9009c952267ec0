import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./AppRoot";
import { startPreview } from "./preview/previewMode";
import { inShell } from "./shell/ipc";
import "./styles/fonts.css";
import "./styles/base.css";
import "./styles/views.css";

if (!inShell) startPreview();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);

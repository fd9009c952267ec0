/// <reference types="vitest" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page runs in Qt WebEngine 6.4, whose engine is Chromium 102: no syntax or CSS newer than
// that may reach the bundle. Fonts and images stay files (font-src and img-src allow 'self' only
// for fonts), so nothing is inlined as a data URL.
export default defineConfig({
  plugins: [react()],
  build: {
    target: "chrome102",
    cssTarget: "chrome102",
    assetsInlineLimit: 0,
    sourcemap: false,
    chunkSizeWarningLimit: 600,
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test-setup.ts"],
    // A bound for a busy machine (two cores, other builds beside), not the time a test takes.
    testTimeout: 30_000,
  },
});

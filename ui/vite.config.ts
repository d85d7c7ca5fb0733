import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";

// One script and one style sheet under assets/, no inline code: the release
// content-security policy admits only the script's own hash.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: process.env.VELK_UI_OUT ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  // The texts' test reads the core's headers for the sentences views show.
  server: { fs: { allow: [".", "../app/include"] } },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
    // The style sheet is read as text by the test of its variables.
    css: { include: [/style\.css/] },
  },
});

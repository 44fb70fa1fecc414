import { defineConfig } from "vitest/config";

// One document, one script module and one style sheet under /assets/, as the program embeds them.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: { entryFileNames: "assets/index-[hash].js", assetFileNames: "assets/index-[hash][extname]" },
    },
  },
  test: {
    environment: "happy-dom",
    setupFiles: ["test/setup.ts"],
  },
});

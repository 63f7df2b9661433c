// Pages that exist only for the browser tests: they mount pieces of the page that the product keeps
// switched off. Built by the tests into a folder of their own, never into dist/ nor the program.
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

export default defineConfig({
  plugins: [react(), tailwindcss()],
  // The tests serve these files under this prefix, beside the real page of the headless shell.
  base: '/test-pages/',
  build: {
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: { selection: 'test-pages/selection.html' },
      // The enrichment libraries load only for articles with math, code or diagrams, which these
      // pages never show; leaving them out keeps the build to seconds.
      external: [/^(katex|highlight\.js|mermaid)(\/|$)/],
    },
  },
});

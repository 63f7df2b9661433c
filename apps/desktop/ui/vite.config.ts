import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The page runs only in WebKitGTK and recent Chromium; no legacy output.
    target: 'es2022',
    modulePreload: { polyfill: false },
    sourcemap: false,
    // The page's policy allows fonts and images only from its own origin, so no asset becomes a data: URL.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes('node_modules/react') || id.includes('node_modules/scheduler')) return 'react';
          // The math, code and diagram libraries load only when an article needs them.
          if (/node_modules\/(katex|highlight\.js|mermaid|@mermaid-js|d3|dagre|cytoscape|khroma|lodash-es|dayjs|elkjs|langium|chevrotain|roughjs|@braintree|dompurify|marked|stylis|uuid|ts-dedent|@iconify)/.test(id)) return undefined;
          if (id.includes('node_modules')) return 'vendor';
          // The code that applies each of them travels in that library's chunk.
          if (id.includes('/src/lib/enrich/')) return undefined;
          if (id.includes('/src/lib/') || id.includes('/src/theme/')) return 'shared';
          return undefined;
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test-setup.ts'],
  },
});

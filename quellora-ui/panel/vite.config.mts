import { defineConfig } from 'vitest/config';

// The shell embeds the built files and serves them from its own origin, so
// every asset path is relative and nothing loads from elsewhere.
export default defineConfig({
  base: './',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: { outDir: 'dist', emptyOutDir: true, modulePreload: { polyfill: false } },
  test: { include: ['tests/**/*.test.{ts,tsx}'], environment: 'node' },
});

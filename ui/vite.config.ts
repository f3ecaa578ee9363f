// Builds the page into dist/: index.html, one script, one style sheet (with
// the monospaced font inlined) and the logo. Everything is addressed
// relatively, so the same files work from kalvreth-node's "/" and from the
// desktop window's own URI scheme; nothing is fetched from elsewhere.
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The page loads as a plain deferred script, not an ES module: module scripts
// and "crossorigin" need CORS, which a custom URI scheme in the desktop window
// does not grant by default. The bundle is one self-contained IIFE anyway.
const classicScript = (): Plugin => ({
  name: 'kalvreth-classic-script',
  apply: 'build',
  enforce: 'post',
  transformIndexHtml(html) {
    return html
      .replace(/<script type="module" crossorigin src=/g, '<script defer src=')
      .replace(/ crossorigin(?=[ >])/g, '');
  },
});

export default defineConfig({
  base: './',
  plugins: [classicScript()],
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
    // Lowered module by module, so the helpers for class fields end up inside
    // the bundle's function rather than as globals before it.
    target: 'es2020',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    // Fonts are inlined into the style sheet; the logo stays a file of its own.
    assetsInlineLimit: (file) => file.endsWith('.woff2'),
    modulePreload: false,
    cssCodeSplit: false,
    reportCompressedSize: true,
    rollupOptions: {
      output: {
        // Fixed names: the C++ build embeds these files by name.
        format: 'iife',
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
  },
});

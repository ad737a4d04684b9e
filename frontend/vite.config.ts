import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The shell embeds exactly these file names, so the bundle must come out as
// one script and one style sheet with fixed names and nothing preloaded or
// inlined (the page runs under a policy without inline scripts).
export const SCRIPT_NAME = 'assets/index-D2QdysLq.js';
export const STYLE_NAME = 'assets/index-DqfAMXDn.css';
// The pictures scripts/render-art.mjs renders into the output after the
// build. The page and the style sheet name them by these addresses, which
// resolve at run time beside the bundle; as externals they are left as they
// stand without a warning that they did not resolve at build time.
export const RENDERED_PICTURES = ['/vellmora-icon.png', '/vellmora-journey.png', '/vellmora.png'];

export default defineConfig({
  plugins: [react()],
  // Pictures are rendered from art/ straight into the output after the build.
  publicDir: false,
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    rolldownOptions: {
      external: RENDERED_PICTURES,
      output: {
        entryFileNames: SCRIPT_NAME,
        chunkFileNames: SCRIPT_NAME,
        assetFileNames: (info) => {
          const names = info.names ?? [];
          if (names.some((n) => n.endsWith('.css'))) return STYLE_NAME;
          return 'assets/[name][extname]';
        },
        codeSplitting: false,
      },
    },
  },
});

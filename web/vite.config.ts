import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The kiosk serves exactly the files this build emits, under a policy that forbids inline
// scripts; every setting below keeps the output to one script, one stylesheet and the picture.
export default defineConfig({
  plugins: [vue()],
  // The dev fakes are not files of their own: nothing under public/ may reach the kiosk.
  publicDir: false,
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    // WebKitGTK 4.1 on Debian 12 is at least as capable as Safari 16.
    target: ['es2022', 'safari16'],
    cssTarget: ['safari16'],
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: { checks: { pluginTimings: false } },
  },
})

import { createApp } from 'vue'
import { blockKioskGestures } from './kiosk_gestures'
import { DEVICE_SERVICE_URL, createScannerApi, type Fetcher } from './scanner_api'
import { scannerApiKey } from './scanner_api_key'
import './theme/theme.css'
import App from './views/App.vue'

async function start(): Promise<void> {
  blockKioskGestures(document)

  let fetcher: Fetcher = (url, init) => window.fetch(url, init)
  if (import.meta.env.DEV) {
    // Development only: ?fake=<scenario> stands in for the kiosk shell and the device service.
    // The production build drops this branch and the module with it.
    const { installDevFakes } = await import('./dev/dev_fakes')
    fetcher = installDevFakes(window, new URLSearchParams(window.location.search), fetcher)
  }

  const scannerApi = createScannerApi({ baseUrl: DEVICE_SERVICE_URL, fetcher })
  createApp(App).provide(scannerApiKey, scannerApi).mount('#app')
}

void start()

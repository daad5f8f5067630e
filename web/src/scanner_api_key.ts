import type { InjectionKey } from 'vue'
import type { ScannerApi } from './scanner_api'

/** How start-up hands the device service client to the root view's controller. */
export const scannerApiKey: InjectionKey<ScannerApi> = Symbol('scannerApi')

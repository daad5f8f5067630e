import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createFakeDeviceService, diagnosticsBody, type ServiceAnswer } from '../../src/dev/fake_device_service'
import { answer, type CommandHandler } from '../../src/dev/fake_kiosk_bridge'
import { createScannerApi } from '../../src/scanner_api'
import { scannerApiKey } from '../../src/scanner_api_key'
import App from '../../src/views/App.vue'
import BootScreen from '../../src/views/BootScreen.vue'
import NetworkOfflineScreen from '../../src/views/NetworkOfflineScreen.vue'
import StatusBar from '../../src/views/StatusBar.vue'
import { CONFIG, TOUCH_OK, WEB_APP_DOWN, WEB_APP_OK } from '../support/console_harness'
import { installKioskBridge, removeKioskBridge } from '../support/kiosk_bridge'

beforeEach(() => {
  vi.useFakeTimers()
})

afterEach(() => {
  vi.useRealTimers()
})

function mountConsole(
  commands: Partial<Record<string, CommandHandler>> | null,
  service: ServiceAnswer = { status: 200, body: diagnosticsBody() },
) {
  if (commands === null) removeKioskBridge()
  else
    installKioskBridge({
      get_device_console_config: answer(CONFIG),
      probe_web_app: answer(WEB_APP_OK),
      probe_touchscreen: answer(TOUCH_OK),
      ...(commands as Record<string, CommandHandler>),
    })
  const api = createScannerApi({ baseUrl: 'http://127.0.0.1:8080', fetcher: createFakeDeviceService(() => service) })
  return mount(App, { global: { provide: { [scannerApiKey as symbol]: api } } })
}

async function pastBoot(): Promise<void> {
  await vi.advanceTimersByTimeAsync(1200)
  await flushPromises()
}

const phaseOf = (wrapper: ReturnType<typeof mountConsole>) => wrapper.get('.console').attributes('data-phase')

describe('App', () => {
  it('cannot be created without the device service client', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(() => mount(App)).toThrow('scanner API service is unavailable')
  })

  it('outside the kiosk shell shows the boot failure with the missing setting at once', async () => {
    const wrapper = mountConsole(null)
    await flushPromises()
    expect(wrapper.get('[data-testid="boot-message"]').text()).toBe('网络配置异常')
    expect(wrapper.get('[data-testid="boot-detail"]').text()).toBe('NIMBRA_WEB_APP_URL 未配置')
    expect(wrapper.get('[data-testid="network-indicator"]').attributes('data-network')).toBe('offline')
    const screen = wrapper.findComponent(BootScreen).vm.$.uid
    await wrapper.get('[data-testid="boot-retry"]').trigger('click')
    await pastBoot()
    expect(wrapper.get('[data-testid="boot-detail"]').text()).toBe('NIMBRA_WEB_APP_URL 未配置')
    // A retry changes the boot screen's content, not the screen itself.
    expect(wrapper.findComponent(BootScreen).vm.$.uid).toBe(screen)
  })

  it('boots into the self-check with one status bar throughout, and enters the system when ready', async () => {
    const assign = vi.fn()
    vi.spyOn(window, 'location', 'get').mockReturnValue({ assign } as unknown as Location)
    const wrapper = mountConsole({})
    await flushPromises()
    const bar = wrapper.findComponent(StatusBar).vm.$.uid
    expect(wrapper.get('[data-testid="network-indicator"]').attributes('data-network')).toBe('checking')
    await pastBoot()
    expect(phaseOf(wrapper)).toBe('active')
    expect(wrapper.findComponent(StatusBar).vm.$.uid).toBe(bar)
    expect(wrapper.get('[data-testid="network-indicator"]').attributes('data-network')).toBe('online')
    expect(wrapper.get('[data-testid="check-counter"]').text()).toBe('6/6')
    await wrapper.get('[data-testid="enter-system"]').trigger('click')
    expect(assign).toHaveBeenCalledExactlyOnceWith(CONFIG.webAppUrl)
  })

  it('walks offline, Wi-Fi and back, with a fresh offline screen and no status bar there', async () => {
    const wrapper = mountConsole({ probe_web_app: answer(WEB_APP_DOWN) })
    await pastBoot()
    expect(phaseOf(wrapper)).toBe('offline')
    expect(wrapper.findComponent(StatusBar).exists()).toBe(false)
    const firstOffline = wrapper.findComponent(NetworkOfflineScreen).vm.$.uid
    await wrapper.get('[data-testid="network-settings"]').trigger('click')
    expect(phaseOf(wrapper)).toBe('wifi')
    expect(wrapper.findComponent(StatusBar).exists()).toBe(false)
    await wrapper.get('[data-testid="wifi-back"]').trigger('click')
    expect(phaseOf(wrapper)).toBe('offline')
    expect(wrapper.findComponent(NetworkOfflineScreen).vm.$.uid).not.toBe(firstOffline)
    await wrapper.get('[data-testid="network-refresh"]').trigger('click')
    expect(phaseOf(wrapper)).toBe('boot')
    expect(wrapper.findComponent(StatusBar).exists()).toBe(true)
  })

  it('rechecks from the self-check screen and shows a lost web app on the error line', async () => {
    let probes = 0
    const wrapper = mountConsole({ probe_web_app: () => ({ result: ++probes <= 2 ? WEB_APP_OK : WEB_APP_DOWN }) })
    await pastBoot()
    expect(wrapper.find('[data-testid="config-error"]').exists()).toBe(false)
    await wrapper.get('[data-testid="recheck"]').trigger('click')
    expect(wrapper.get('[data-testid="recheck"]').text()).toBe('检测中…')
    await flushPromises()
    await vi.advanceTimersByTimeAsync(0)
    expect(wrapper.get('[data-testid="config-error"]').text()).toBe(WEB_APP_DOWN.message)
    expect(wrapper.get('[data-testid="enter-system"]').attributes('disabled')).toBeDefined()
    expect(wrapper.get('[data-testid="network-indicator"]').attributes('data-network')).toBe('offline')
    expect(wrapper.get('[data-testid="check-counter"]').text()).toBe('6/6')
  })
})

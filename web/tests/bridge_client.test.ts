import { describe, expect, it, vi } from 'vitest'
import {
  CONFIG_REPLY_INVALID_TEXT,
  OUTSIDE_SHELL_TEXT,
  PROBE_REPLY_INVALID_TEXT,
  invokeCommand,
  isInKioskShell,
  loadConsoleConfig,
  navigateTo,
  probeTouchscreen,
  probeWebApp,
} from '../src/bridge_client'
import { answer, refuse } from '../src/dev/fake_kiosk_bridge'
import { installKioskBridge, removeKioskBridge } from './support/kiosk_bridge'

const CONFIG = { webAppUrl: 'https://h5.example.test/app', touchRequired: true }
const PROBE = { status: 'pass', code: 'web_app_reachable', message: '远端系统可访问（HTTP 200）' }

describe('shell detection', () => {
  it('is asked afresh at every call', () => {
    removeKioskBridge()
    expect(isInKioskShell()).toBe(false)
    installKioskBridge({})
    expect(isInKioskShell()).toBe(true)
    removeKioskBridge()
    expect(isInKioskShell()).toBe(false)
  })

  it.each([
    ['null', null],
    ['a string', 'bridge'],
    ['an object without invoke', {}],
    ['an object whose invoke is not callable', { invoke: 'yes' }],
    [
      'an object whose invoke getter throws',
      Object.defineProperty({}, 'invoke', {
        get() {
          throw new Error('no')
        },
      }),
    ],
  ])('treats %s as no shell', async (_name, value) => {
    vi.stubGlobal('__NIMBRA_KIOSK__', value)
    expect(isInKioskShell()).toBe(false)
    await expect(loadConsoleConfig()).rejects.toThrow(OUTSIDE_SHELL_TEXT)
  })
})

describe('outside the kiosk shell', () => {
  it.each([
    ['loadConsoleConfig', loadConsoleConfig],
    ['probeWebApp', probeWebApp],
    ['probeTouchscreen', probeTouchscreen],
  ])('%s rejects with the missing web app URL error', async (_name, operation) => {
    removeKioskBridge()
    const rejection = await operation().catch((error: unknown) => error)
    expect(rejection).toBeInstanceOf(Error)
    expect((rejection as Error).message).toBe(OUTSIDE_SHELL_TEXT)
  })
})

describe('invokeCommand', () => {
  it('forwards name, a plain empty argument object and the options, and returns the reply unchanged', async () => {
    const reply = { anything: [1, 2] }
    const bridge = installKioskBridge({ some_command: answer(reply) })
    const options = { headers: {} }
    await expect(invokeCommand('some_command', undefined, options)).resolves.toBe(reply)
    expect(bridge.calls).toEqual([{ command: 'some_command', args: {}, options }])
    expect(Object.getPrototypeOf(bridge.calls[0]?.args)).toBe(Object.prototype)
  })

  it('passes a rejection value on unchanged', async () => {
    installKioskBridge({ some_command: refuse(404) })
    await expect(invokeCommand('some_command')).rejects.toBe(404)
  })

  it('turns a bridge that throws into a rejection', async () => {
    const failure = new Error('ipc closed')
    vi.stubGlobal('__NIMBRA_KIOSK__', {
      invoke() {
        throw failure
      },
    })
    await expect(invokeCommand('x')).rejects.toBe(failure)
  })

  it('accepts a bridge that answers with a plain value instead of a promise', async () => {
    vi.stubGlobal('__NIMBRA_KIOSK__', { invoke: () => 7 })
    await expect(invokeCommand('x')).resolves.toBe(7)
  })
})

describe('commands inside the shell', () => {
  it('sends each command by its name with an empty plain object and no options', async () => {
    const bridge = installKioskBridge({
      get_device_console_config: answer(CONFIG),
      probe_web_app: answer(PROBE),
      probe_touchscreen: answer(PROBE),
    })
    await loadConsoleConfig()
    await probeWebApp()
    await probeTouchscreen()
    expect(bridge.calls).toEqual([
      { command: 'get_device_console_config', args: {}, options: undefined },
      { command: 'probe_web_app', args: {}, options: undefined },
      { command: 'probe_touchscreen', args: {}, options: undefined },
    ])
  })

  it('resolves the configuration and probe results', async () => {
    installKioskBridge({ get_device_console_config: answer(CONFIG), probe_touchscreen: answer(PROBE) })
    await expect(loadConsoleConfig()).resolves.toEqual(CONFIG)
    await expect(probeTouchscreen()).resolves.toEqual(PROBE)
  })

  it('rejects with the native message text as it comes', async () => {
    installKioskBridge({ get_device_console_config: refuse('NIMBRA_WEB_APP_URL is not set') })
    await expect(loadConsoleConfig()).rejects.toBe('NIMBRA_WEB_APP_URL is not set')
  })

  it('keeps an unknown probe status for the page to judge', async () => {
    installKioskBridge({ probe_web_app: answer({ status: 'degraded', code: 'x', message: 'y' }) })
    await expect(probeWebApp()).resolves.toEqual({ status: 'degraded', code: 'x', message: 'y' })
  })

  it.each([
    ['null', null],
    ['a string', 'https://h5.example.test/'],
    ['an array', [CONFIG]],
    ['no webAppUrl', { touchRequired: true }],
    ['a numeric webAppUrl', { webAppUrl: 42, touchRequired: false }],
    ['an empty webAppUrl', { webAppUrl: '', touchRequired: false }],
    ['a relative webAppUrl', { webAppUrl: '/app', touchRequired: false }],
    ['a javascript: webAppUrl', { webAppUrl: 'javascript:alert(1)', touchRequired: false }],
    ['a data: webAppUrl', { webAppUrl: 'data:text/html,<p>x</p>', touchRequired: false }],
  ])('rejects a configuration reply with %s', async (_name, reply) => {
    installKioskBridge({ get_device_console_config: answer(reply) })
    await expect(loadConsoleConfig()).rejects.toThrow(CONFIG_REPLY_INVALID_TEXT)
  })

  it('reads a touchRequired that is not a boolean as false', async () => {
    installKioskBridge({ get_device_console_config: answer({ webAppUrl: 'http://10.0.0.5/', touchRequired: 'true' }) })
    await expect(loadConsoleConfig()).resolves.toEqual({ webAppUrl: 'http://10.0.0.5/', touchRequired: false })
  })

  it.each([
    ['null', null],
    ['undefined', undefined],
    ['a number', 1],
    ['a missing status', { code: 'c', message: 'm' }],
    ['a numeric code', { status: 'pass', code: 1, message: 'm' }],
    ['a null message', { status: 'pass', code: 'c', message: null }],
    ['an object status', { status: { toString: 'pass' }, code: 'c', message: 'm' }],
  ])('rejects a probe reply with %s', async (_name, reply) => {
    installKioskBridge({ probe_web_app: answer(reply), probe_touchscreen: answer(reply) })
    await expect(probeWebApp()).rejects.toThrow(PROBE_REPLY_INVALID_TEXT)
    await expect(probeTouchscreen()).rejects.toThrow(PROBE_REPLY_INVALID_TEXT)
  })

  it('keeps only the three probe members of a reply with extras', async () => {
    installKioskBridge({ probe_web_app: answer({ ...PROBE, extra: '<b>x</b>' }) })
    await expect(probeWebApp()).resolves.toEqual(PROBE)
  })
})

describe('navigateTo', () => {
  it('navigates the window itself, keeping the console in history', () => {
    const assign = vi.fn()
    vi.spyOn(window, 'location', 'get').mockReturnValue({ assign } as unknown as Location)
    navigateTo('https://h5.example.test/app')
    expect(assign).toHaveBeenCalledWith('https://h5.example.test/app')
  })
})

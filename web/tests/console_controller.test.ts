import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { watch } from 'vue'
import { OUTSIDE_SHELL_TEXT, PROBE_REPLY_INVALID_TEXT } from '../src/bridge_client'
import {
  BOOTING_TEXT,
  COMMAND_SILENT_TEXT,
  COMMAND_TIME_LIMIT_MS,
  MINIMUM_BOOT_DISPLAY_MS,
  OFFLINE_RETRY_DELAYS_MS,
  createConsoleController,
} from '../src/console_controller'
import { REPLY_INCOMPLETE_CODE, REPLY_INCOMPLETE_TEXT } from '../src/diagnostics_reply'
import { diagnosticsBody, PASSING_SERVICE_CHECKS } from '../src/dev/fake_device_service'
import { answer, refuse, type CommandHandler, type CommandReply } from '../src/dev/fake_kiosk_bridge'
import { errorText } from '../src/error_text'
import { DEVICE_SERVICE_TIME_LIMIT_MS } from '../src/scanner_api'
import {
  CONFIG,
  WEB_APP_DOWN,
  WEB_APP_OK,
  WEB_APP_URL,
  boot,
  check,
  commandsSent,
  station,
} from './support/console_harness'
import { deferred } from './support/deferred'
import { removeKioskBridge } from './support/kiosk_bridge'

const SERVICE_ITEMS = ['turntable', 'camera', 'logDirectory', 'dataDirectory'] as const

beforeEach(() => {
  vi.useFakeTimers()
})

afterEach(() => {
  vi.useRealTimers()
})

function later(gate: Promise<unknown>, handler: CommandHandler): CommandHandler {
  return async () => {
    await gate
    return handler()
  }
}

describe('errorText', () => {
  it.each([
    ['an error object', new Error('socket closed'), 'socket closed'],
    ['an error object with an empty message', new Error(''), ''],
    ['an ApiError-like subclass', new TypeError('Failed to fetch'), 'Failed to fetch'],
    ['a text', 'NIMBRA_WEB_APP_URL is not set', 'NIMBRA_WEB_APP_URL is not set'],
    ['a text with padding, kept untrimmed', '  padded  ', '  padded  '],
    ['an empty text', '', 'fallback'],
    ['a blank text', ' \t\n', 'fallback'],
    ['an ideographic space', '\u3000', 'fallback'],
    ['undefined', undefined, 'fallback'],
    ['null', null, 'fallback'],
    ['a number', 503, 'fallback'],
    ['a plain object with a message', { message: 'looks like an error' }, 'fallback'],
  ])('%s', (_name, rejection, expected) => {
    expect(errorText(rejection, 'fallback')).toBe(expected)
  })
})

describe('creation', () => {
  it.each([
    ['null', null],
    ['undefined', undefined],
  ])('fails at once without a device service client (%s)', (_name, client) => {
    expect(() => createConsoleController(client)).toThrow('scanner API service is unavailable')
  })

  it('starts on the boot screen with seven waiting items in order', () => {
    const { controller } = station()
    const { state } = controller
    expect(state).toMatchObject({
      phase: 'boot',
      bootStatus: 'checking',
      bootMessage: BOOTING_TEXT,
      bootDetail: '',
      busy: false,
      config: null,
      configError: '',
    })
    expect(state.checks.map(({ id, label, description }) => ({ id, label, description }))).toEqual([
      { id: 'api', label: '主机服务', description: '本机扫描 API' },
      { id: 'turntable', label: '转盘', description: '串口控制器握手' },
      { id: 'camera', label: '摄像头', description: 'Orbbec 深度相机' },
      { id: 'logDirectory', label: '日志存储', description: '运行日志目录写入' },
      { id: 'dataDirectory', label: '数据存储', description: '扫描数据目录写入' },
      { id: 'network', label: '网络', description: '远端 H5 可达性' },
      { id: 'touch', label: '触摸屏', description: '本机触摸输入设备' },
    ])
    expect(state.checks.every((item) => item.status === 'idle' && item.code === '' && item.message === '等待检测')).toBe(
      true,
    )
    expect(controller.ready.value).toBe(false)
    expect(controller.networkOnline.value).toBe(true)
  })

  it('offers its state read-only to the views', () => {
    const { controller } = station()
    const writable = controller.state as { phase: string }
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    writable.phase = 'active'
    expect(controller.state.phase).toBe('boot')
  })
})

describe('boot sequence timing', () => {
  it.each([
    ['a network check of 50 ms', 50, MINIMUM_BOOT_DISPLAY_MS],
    ['a network check of 2 s', 2000, 2000],
    ['a network check of exactly 1200 ms', 1200, 1200],
  ])('%s leaves the boot screen at %#: after the later of its end and 1200 ms', async (_name, checkMs, leaveAt) => {
    const { controller } = station({
      probe_web_app: () => new Promise((resolve) => setTimeout(() => resolve({ result: WEB_APP_OK }), checkMs)),
    })
    void controller.initialize()
    await vi.advanceTimersByTimeAsync(leaveAt - 1)
    expect(controller.state.phase).toBe('boot')
    await vi.advanceTimersByTimeAsync(1)
    expect(controller.state.phase).toBe('active')
  })

  it('holds the offline screen back for the minimum time as well', async () => {
    const { controller } = station({ probe_web_app: answer(WEB_APP_DOWN) })
    void controller.initialize()
    await vi.advanceTimersByTimeAsync(MINIMUM_BOOT_DISPLAY_MS - 1)
    expect(controller.state.phase).toBe('boot')
    expect(controller.state.bootStatus).toBe('checking')
    await vi.advanceTimersByTimeAsync(1)
    expect(controller.state.phase).toBe('offline')
  })

  it('shows a configuration failure at once, not after the minimum time', async () => {
    const { controller } = station({ get_device_console_config: refuse('NIMBRA_WEB_APP_URL is not set') })
    void controller.initialize()
    await vi.advanceTimersByTimeAsync(0)
    expect(controller.state).toMatchObject({ bootStatus: 'fail', bootMessage: '网络配置异常' })
  })

  it('marks the network item as checking while the boot check runs', async () => {
    const gate = deferred<void>()
    const { controller } = station({ probe_web_app: later(gate.promise, answer(WEB_APP_OK)) })
    void controller.initialize()
    await vi.advanceTimersByTimeAsync(0)
    expect(check(controller, 'network')).toEqual({ status: 'checking', code: 'checking', message: '检测中…' })
    expect(check(controller, 'api')).toEqual({ status: 'idle', code: '', message: '等待检测' })
  })
})

describe('boot sequence outcomes', () => {
  it('outside the kiosk shell stops on the boot failure and calls nothing else', async () => {
    const { controller, serviceCalls } = station()
    removeKioskBridge()
    await boot(controller)
    expect(controller.state).toMatchObject({
      phase: 'boot',
      bootStatus: 'fail',
      bootMessage: '网络配置异常',
      bootDetail: OUTSIDE_SHELL_TEXT,
      configError: OUTSIDE_SHELL_TEXT,
    })
    expect(check(controller, 'network')).toEqual({
      status: 'fail',
      code: 'web_app_config_invalid',
      message: OUTSIDE_SHELL_TEXT,
    })
    expect(serviceCalls()).toBe(0)
    expect(controller.networkOnline.value).toBe(false)
  })

  it('outside the kiosk shell a retry shows the same failure again', async () => {
    const { controller } = station()
    removeKioskBridge()
    await boot(controller)
    const retry = controller.initialize()
    expect(controller.state).toMatchObject({ bootStatus: 'checking', bootMessage: BOOTING_TEXT, bootDetail: '' })
    await vi.advanceTimersByTimeAsync(MINIMUM_BOOT_DISPLAY_MS)
    await retry
    expect(controller.state).toMatchObject({ phase: 'boot', bootStatus: 'fail', bootDetail: OUTSIDE_SHELL_TEXT })
  })

  // The configuration read rejects with these values; the boot failure shows the resulting text.
  it.each([
    ['a native message text', 'NIMBRA_WEB_APP_URL must use https', 'NIMBRA_WEB_APP_URL must use https'],
    ['a blank text', '   ', '远端系统配置无效'],
    ['an empty text', '', '远端系统配置无效'],
    ['a number', 500, '远端系统配置无效'],
    ['null', null, '远端系统配置无效'],
    ['an error with an empty message', new Error(''), ''],
  ])('a configuration read rejected with %s fails the boot with that text', async (_name, rejection, text) => {
    const { controller, bridge } = station({ get_device_console_config: refuse(rejection) })
    await boot(controller)
    expect(controller.state).toMatchObject({
      phase: 'boot',
      bootStatus: 'fail',
      bootMessage: '网络配置异常',
      bootDetail: text,
      configError: text,
    })
    expect(check(controller, 'network')).toEqual({ status: 'fail', code: 'web_app_config_invalid', message: text })
    expect(commandsSent(bridge)).toEqual(['get_device_console_config'])
  })

  it('a web app probe that resolves with "fail" leads to the offline screen, not to a boot failure', async () => {
    const { controller, serviceCalls } = station({ probe_web_app: answer(WEB_APP_DOWN) })
    await boot(controller)
    expect(controller.state).toMatchObject({ phase: 'offline', bootStatus: 'checking', configError: '' })
    expect(check(controller, 'network')).toEqual(WEB_APP_DOWN)
    expect(serviceCalls()).toBe(0)
    expect(controller.networkOnline.value).toBe(false)
  })

  it.each([
    ['an unknown status', answer({ status: 'unknown', code: 'x', message: 'm' }), { status: 'unknown', code: 'x', message: 'm' }],
    ['a rejection text', refuse('curl: timeout'), { status: 'fail', code: 'web_app_unreachable', message: 'curl: timeout' }],
    ['a blank rejection', refuse(' '), { status: 'fail', code: 'web_app_unreachable', message: '无法访问远端系统' }],
    [
      'a malformed reply',
      answer({ status: 1 }),
      { status: 'fail', code: 'web_app_unreachable', message: PROBE_REPLY_INVALID_TEXT },
    ],
  ])('a web app probe with %s leads to the offline screen', async (_name, handler, network) => {
    const { controller } = station({ probe_web_app: handler })
    await boot(controller)
    expect(controller.state).toMatchObject({ phase: 'offline', bootStatus: 'checking', configError: '' })
    expect(check(controller, 'network')).toEqual(network)
  })

  it('a passing probe makes the phase active and runs the self-check, which initialize waits for', async () => {
    const { controller, bridge, serviceCalls } = station()
    await boot(controller)
    expect(controller.state.phase).toBe('active')
    expect(controller.state.config).toEqual(CONFIG)
    expect(serviceCalls()).toBe(1)
    const sent = commandsSent(bridge)
    expect(sent.slice(0, 2)).toEqual(['get_device_console_config', 'probe_web_app'])
    // The self-check's tasks run side by side: their order on the bridge is not fixed.
    expect(sent.slice(2).sort()).toEqual(['get_device_console_config', 'probe_touchscreen', 'probe_web_app'])
    expect(controller.ready.value).toBe(true)
    expect(controller.networkOnline.value).toBe(true)
  })

  it('a configuration read that never answers ends after the command time limit', async () => {
    const { controller } = station({ get_device_console_config: () => 'silent' })
    void controller.initialize()
    await vi.advanceTimersByTimeAsync(COMMAND_TIME_LIMIT_MS - 1)
    expect(controller.state.bootStatus).toBe('checking')
    await vi.advanceTimersByTimeAsync(1)
    expect(controller.state).toMatchObject({ bootStatus: 'fail', bootDetail: COMMAND_SILENT_TEXT })
  })

  it('a web app probe that never answers ends on the offline screen', async () => {
    const { controller } = station({ probe_web_app: () => 'silent' })
    void controller.initialize()
    await vi.advanceTimersByTimeAsync(COMMAND_TIME_LIMIT_MS)
    expect(controller.state.phase).toBe('offline')
    expect(check(controller, 'network')).toEqual({
      status: 'fail',
      code: 'web_app_unreachable',
      message: COMMAND_SILENT_TEXT,
    })
  })

  it('a retry during the minimum wait of a failed boot starts over, and the first run ends without effect', async () => {
    let reads = 0
    const { controller } = station({
      get_device_console_config: () => (++reads === 1 ? { error: 'first failure' } : { result: CONFIG }),
    })
    const first = controller.initialize()
    await vi.advanceTimersByTimeAsync(100)
    expect(controller.state.bootDetail).toBe('first failure')
    const second = controller.initialize()
    await vi.advanceTimersByTimeAsync(MINIMUM_BOOT_DISPLAY_MS)
    await Promise.all([first, second])
    expect(controller.state).toMatchObject({ phase: 'active', bootStatus: 'checking', bootDetail: '' })
    expect(controller.ready.value).toBe(true)
  })

  it('a refresh from the offline screen resets every item and the failure texts before checking again', async () => {
    let probes = 0
    const gate = deferred<void>()
    const { controller } = station({
      probe_web_app: () => (++probes === 1 ? { result: WEB_APP_DOWN } : later(gate.promise, answer(WEB_APP_OK))()),
    })
    await boot(controller)
    expect(controller.state.phase).toBe('offline')
    void controller.initialize()
    expect(controller.state.phase).toBe('boot')
    expect(check(controller, 'api')).toEqual({ status: 'idle', code: '', message: '等待检测' })
    expect(check(controller, 'network')).toEqual({ status: 'checking', code: 'checking', message: '检测中…' })
  })
})

/** A handler that waits for whatever gate the test has set at the time of the call. */
function gated(handler: CommandHandler) {
  let gate: Promise<unknown> = Promise.resolve()
  return {
    handler: (async () => {
      await gate
      return handler()
    }) as CommandHandler,
    close() {
      const opened = deferred<void>()
      gate = opened.promise
      return opened.resolve
    },
  }
}

describe('self-check run', () => {
  it('marks all seven items as checking, and ready turns true only once busy has cleared', async () => {
    const touch = gated(answer({ status: 'pass', code: 'touch_ready', message: '触摸屏已识别' }))
    const { controller } = station({ probe_touchscreen: touch.handler })
    await boot(controller)
    // Records ready and busy at every change of ready, at the moment of the change.
    const changes: [boolean, boolean][] = []
    watch(controller.ready, (ready) => changes.push([ready, controller.state.busy]), { flush: 'sync' })
    const open = touch.close()
    const run = controller.runChecks()
    await vi.advanceTimersByTimeAsync(0)
    expect(controller.state.busy).toBe(true)
    for (const item of controller.state.checks) {
      expect(item, item.id).toMatchObject({ status: 'checking', code: 'checking', message: '检测中…' })
    }
    expect(controller.ready.value).toBe(false)
    open()
    await run
    expect(controller.state.busy).toBe(false)
    expect(controller.ready.value).toBe(true)
    expect(changes).toEqual([
      [false, true],
      [true, false],
    ])
  })

  it('applies no result before all three tasks have settled', async () => {
    const touch = gated(answer({ status: 'pass', code: 'touch_ready', message: '触摸屏已识别' }))
    const { controller } = station({ probe_touchscreen: touch.handler })
    await boot(controller)
    const open = touch.close()
    const run = controller.runChecks()
    await vi.advanceTimersByTimeAsync(1000)
    expect(check(controller, 'api').status).toBe('checking')
    expect(check(controller, 'network').status).toBe('checking')
    open()
    await run
    expect(check(controller, 'api')).toEqual({ status: 'pass', code: 'api_available', message: '主机服务正常' })
  })

  it('copies every result as it comes and passes the service item', async () => {
    const camera = { status: 'fail', code: 'camera_missing', message: '未检测到深度相机' }
    const touch = { status: 'pass', code: 'touch_optional', message: '当前部署未强制要求触摸屏' }
    const { controller } = station({ probe_touchscreen: answer(touch) }, () => ({
      status: 200,
      body: diagnosticsBody({ camera }),
    }))
    await boot(controller)
    expect(check(controller, 'api')).toEqual({ status: 'pass', code: 'api_available', message: '主机服务正常' })
    expect(check(controller, 'camera')).toEqual(camera)
    expect(check(controller, 'turntable')).toEqual(PASSING_SERVICE_CHECKS.turntable)
    expect(check(controller, 'logDirectory')).toEqual(PASSING_SERVICE_CHECKS.log_directory)
    expect(check(controller, 'dataDirectory')).toEqual(PASSING_SERVICE_CHECKS.data_directory)
    expect(check(controller, 'network')).toEqual(WEB_APP_OK)
    expect(check(controller, 'touch')).toEqual(touch)
    expect(controller.ready.value).toBe(false)
  })

  // How the device service failed, and what the service item then says.
  it.each([
    ['503 with a text detail', { status: 503, body: '{"detail":"扫描服务正在初始化"}' }, '扫描服务正在初始化'],
    ['503 with a body that is not JSON', { status: 503, body: 'Service Unavailable' }, 'HTTP 503'],
    ['500 with an empty detail', { status: 500, body: '{"detail":""}' }, ''],
    ['a refused connection', 'down', 'Failed to fetch'],
  ] as const)('a device service failing with %s fails the service item and its four dependants', async (_name, reply, message) => {
    const { controller } = station({}, () => reply)
    await boot(controller)
    expect(check(controller, 'api')).toEqual({ status: 'fail', code: 'api_unreachable', message })
    expect(check(controller, 'camera')).toEqual({ status: 'fail', code: 'api_unreachable', message: '主机服务不可用，无法检测摄像头' })
    expect(check(controller, 'turntable')).toEqual({ status: 'fail', code: 'api_unreachable', message: '主机服务不可用，无法检测转盘' })
    expect(check(controller, 'logDirectory')).toEqual({
      status: 'fail',
      code: 'api_unreachable',
      message: '主机服务不可用，无法检测日志目录',
    })
    expect(check(controller, 'dataDirectory')).toEqual({
      status: 'fail',
      code: 'api_unreachable',
      message: '主机服务不可用，无法检测数据目录',
    })
    expect(check(controller, 'network')).toEqual(WEB_APP_OK)
    expect(check(controller, 'touch').status).toBe('pass')
    expect(controller.ready.value).toBe(false)
  })

  it('a 204 reply without a body shows the JSON parser error on the service item', async () => {
    const { controller } = station({}, () => ({ status: 204, body: null }))
    await boot(controller)
    const api = check(controller, 'api')
    expect(api.status).toBe('fail')
    expect(api.code).toBe('api_unreachable')
    expect(api.message).not.toBe('')
    expect(api.message).not.toMatch(/^HTTP /)
  })

  it('a device service that never answers fails the service item after its time limit', async () => {
    const { controller } = station({}, () => 'silent')
    void controller.initialize()
    await vi.advanceTimersByTimeAsync(MINIMUM_BOOT_DISPLAY_MS)
    expect(controller.state.busy).toBe(true)
    await vi.advanceTimersByTimeAsync(DEVICE_SERVICE_TIME_LIMIT_MS)
    expect(controller.state.busy).toBe(false)
    expect(check(controller, 'api')).toEqual({ status: 'fail', code: 'api_unreachable', message: '主机服务响应超时' })
  })

  // Replies the device service should never send. The service item must not claim "pass" while
  // the items below it hold made-up values.
  const missing = {
    camera: '主机服务未返回摄像头检测结果',
    turntable: '主机服务未返回转盘检测结果',
    logDirectory: '主机服务未返回日志目录检测结果',
    dataDirectory: '主机服务未返回数据目录检测结果',
  } as const
  it.each([
    ['null', 'null', SERVICE_ITEMS],
    ['an array', '[]', SERVICE_ITEMS],
    ['a text', '"ok"', SERVICE_ITEMS],
    ['an object without checks', '{"ok":true}', SERVICE_ITEMS],
    ['checks that are null', '{"checks":null}', SERVICE_ITEMS],
    ['checks that are a list', '{"checks":[{"status":"pass"}]}', SERVICE_ITEMS],
    ['an empty checks object', '{"checks":{}}', SERVICE_ITEMS],
    ['a camera result that is a text', diagnosticsBody({ camera: 'pass' }), ['camera']],
    ['a turntable result that is null', diagnosticsBody({ turntable: null }), ['turntable']],
    ['a log result that is a list', diagnosticsBody({ log_directory: [{ status: 'pass' }] }), ['logDirectory']],
    ['a turntable result without a status', diagnosticsBody({ turntable: { code: 'ok', message: '正常' } }), ['turntable']],
    [
      'a data result with a numeric status',
      diagnosticsBody({ data_directory: { status: 1, code: 'ok', message: 'm' } }),
      ['dataDirectory'],
    ],
  ] as const)('a reply that is %s fails the service item and the items it lacks', async (_name, body, lacking) => {
    const { controller } = station({}, () => ({ status: 200, body }))
    await boot(controller)
    expect(check(controller, 'api')).toEqual({ status: 'fail', code: REPLY_INCOMPLETE_CODE, message: REPLY_INCOMPLETE_TEXT })
    for (const id of SERVICE_ITEMS) {
      const expected = (lacking as readonly string[]).includes(id)
        ? { status: 'fail', code: REPLY_INCOMPLETE_CODE, message: missing[id] }
        : { status: 'pass' }
      expect(check(controller, id), id).toMatchObject(expected)
    }
    expect(controller.ready.value).toBe(false)
    expect(controller.state.busy).toBe(false)
  })

  // A service that leaves out what a result does not need: the item is judged by its status
  // alone, and a code or message that is missing or not text shows as empty.
  it.each([
    ['a pass without a code', { status: 'pass', message: '相机正常' }, { status: 'pass', code: '', message: '相机正常' }],
    ['a pass with a null code', { status: 'pass', code: null, message: '相机正常' }, { status: 'pass', code: '', message: '相机正常' }],
    ['a bare pass', { status: 'pass' }, { status: 'pass', code: '', message: '' }],
    [
      'a pass with a numeric code and a message object',
      { status: 'pass', code: 7, message: { text: '相机正常' } },
      { status: 'pass', code: '', message: '' },
    ],
    ['a fail without a message', { status: 'fail', code: 'camera_missing' }, { status: 'fail', code: 'camera_missing', message: '' }],
    ['a fail with a list for a message', { status: 'fail', code: 'x', message: ['未连接'] }, { status: 'fail', code: 'x', message: '' }],
    ['an unknown status', { status: 'warming_up', message: '预热中' }, { status: 'warming_up', code: '', message: '预热中' }],
  ] as const)('a camera result that is %s is judged by its status', async (_name, camera, shown) => {
    const { controller } = station({}, () => ({ status: 200, body: diagnosticsBody({ camera }) }))
    await boot(controller)
    expect(check(controller, 'api')).toEqual({ status: 'pass', code: 'api_available', message: '主机服务正常' })
    expect(check(controller, 'camera')).toEqual(shown)
    for (const id of ['turntable', 'logDirectory', 'dataDirectory'] as const) expect(check(controller, id).status).toBe('pass')
    expect(controller.ready.value).toBe(shown.status === 'pass')
    expect(controller.state.busy).toBe(false)
  })

  it('a web app lost during the active phase fails the hidden network item and sets the error line', async () => {
    let probes = 0
    const { controller } = station({
      probe_web_app: () => ({ result: ++probes === 1 ? WEB_APP_OK : WEB_APP_DOWN }),
    })
    await boot(controller)
    expect(controller.state).toMatchObject({ phase: 'active', configError: WEB_APP_DOWN.message })
    expect(check(controller, 'network')).toEqual(WEB_APP_DOWN)
    expect(controller.ready.value).toBe(false)
    expect(controller.networkOnline.value).toBe(false)
    expect(SERVICE_ITEMS.every((id) => check(controller, id).status === 'pass')).toBe(true)
  })

  it.each([
    ['a probe rejected with a text', { probe_web_app: (n: number) => (n === 1 ? { result: WEB_APP_OK } : { error: 'worker gone' }) }, 'worker gone'],
    ['a probe rejected blank', { probe_web_app: (n: number) => (n === 1 ? { result: WEB_APP_OK } : { error: '' }) }, '远端系统配置无效'],
    [
      'a configuration read rejected',
      { get_device_console_config: (n: number) => (n === 1 ? { result: CONFIG } : { error: 'config gone' }) },
      'config gone',
    ],
  ])('%s during a self-check is reported as an invalid configuration', async (_name, overrides, text) => {
    const counters: Record<string, number> = {}
    const handlers = Object.fromEntries(
      Object.entries(overrides).map(([command, reply]) => [
        command,
        (() => reply((counters[command] = (counters[command] ?? 0) + 1))) as CommandHandler,
      ]),
    )
    const { controller } = station(handlers)
    await boot(controller)
    expect(check(controller, 'network')).toEqual({ status: 'fail', code: 'web_app_config_invalid', message: text })
    expect(controller.state).toMatchObject({ phase: 'active', configError: text, bootStatus: 'checking' })
    // A failed read keeps the configuration read before.
    expect(controller.state.config).toEqual(CONFIG)
    expect(controller.ready.value).toBe(false)
  })

  it.each([
    ['a text', 'udevadm: exec failed', 'udevadm: exec failed'],
    ['a blank text', '\n', '无法检测触摸屏'],
    ['an object', { code: 1 }, '无法检测触摸屏'],
  ])('a touchscreen probe rejected with %s fails the touch item', async (_name, rejection, message) => {
    const { controller } = station({ probe_touchscreen: refuse(rejection) })
    await boot(controller)
    expect(check(controller, 'touch')).toEqual({ status: 'fail', code: 'touch_probe_failed', message })
  })

  it('a touchscreen probe that never answers fails the touch item after the command time limit', async () => {
    const { controller } = station({ probe_touchscreen: () => 'silent' })
    void controller.initialize()
    await vi.advanceTimersByTimeAsync(MINIMUM_BOOT_DISPLAY_MS + COMMAND_TIME_LIMIT_MS)
    expect(controller.state.busy).toBe(false)
    expect(check(controller, 'touch')).toEqual({ status: 'fail', code: 'touch_probe_failed', message: COMMAND_SILENT_TEXT })
  })

  it('a status that is neither "pass" nor "fail" keeps the page from being ready', async () => {
    const { controller } = station({ probe_touchscreen: answer({ status: 'PASS', code: 'x', message: 'y' }) })
    await boot(controller)
    expect(check(controller, 'touch').status).toBe('PASS')
    expect(controller.ready.value).toBe(false)
  })

  it('never changes the phase or the boot texts', async () => {
    const { controller } = station({}, () => 'down')
    await boot(controller)
    expect(controller.state).toMatchObject({ phase: 'active', bootStatus: 'checking', bootMessage: BOOTING_TEXT, bootDetail: '' })
  })

  it('clears the error line when a new run starts', async () => {
    let probes = 0
    const { controller } = station({
      probe_web_app: () => ({ result: ++probes === 2 ? WEB_APP_DOWN : WEB_APP_OK }),
    })
    await boot(controller)
    expect(controller.state.configError).toBe(WEB_APP_DOWN.message)
    const run = controller.runChecks()
    expect(controller.state.configError).toBe('')
    await run
    expect(controller.state.configError).toBe('')
    expect(controller.ready.value).toBe(true)
  })

  it('does nothing while busy or outside the active phase', async () => {
    const touch = gated(answer({ status: 'pass', code: 'touch_ready', message: '触摸屏已识别' }))
    const { controller, bridge, serviceCalls } = station({ probe_touchscreen: touch.handler })
    await controller.runChecks()
    expect(bridge.calls).toHaveLength(0)
    await boot(controller)
    const open = touch.close()
    const run = controller.runChecks()
    const sent = bridge.calls.length
    await controller.runChecks()
    expect(bridge.calls).toHaveLength(sent)
    expect(serviceCalls()).toBe(2)
    open()
    await run
  })

  it('clears busy even when applying a result throws', async () => {
    station()
    const hostile = {
      runDiagnostics: async () => ({
        get checks(): never {
          throw new Error('getter exploded')
        },
      }),
    }
    const withHostileService = createConsoleController(hostile)
    const done = withHostileService.initialize()
    const settled = done.catch((error: unknown) => error)
    await vi.advanceTimersByTimeAsync(MINIMUM_BOOT_DISPLAY_MS)
    expect(await settled).toMatchObject({ message: 'getter exploded' })
    expect(withHostileService.state.busy).toBe(false)
    expect(withHostileService.ready.value).toBe(false)
    await expect(withHostileService.runChecks()).rejects.toThrow('getter exploded')
    expect(withHostileService.state.busy).toBe(false)
  })
})

describe('screen changes and hand-off', () => {
  it('moves between offline and Wi-Fi only from the matching phase', async () => {
    const { controller } = station({ probe_web_app: answer(WEB_APP_DOWN) })
    controller.openNetworkSettings()
    controller.closeNetworkSettings()
    expect(controller.state.phase).toBe('boot')
    await boot(controller)
    controller.closeNetworkSettings()
    expect(controller.state.phase).toBe('offline')
    controller.openNetworkSettings()
    expect(controller.state.phase).toBe('wifi')
    controller.openNetworkSettings()
    expect(controller.state.phase).toBe('wifi')
    controller.closeNetworkSettings()
    expect(controller.state.phase).toBe('offline')
  })

  it('stays on the active screen whatever the Wi-Fi operations say', async () => {
    const { controller } = station()
    await boot(controller)
    controller.openNetworkSettings()
    controller.closeNetworkSettings()
    expect(controller.state.phase).toBe('active')
  })

  it('enters the system at the configured URL only when ready', async () => {
    const touch = gated(answer({ status: 'pass', code: 'touch_ready', message: '触摸屏已识别' }))
    const { controller, navigate } = station({ probe_touchscreen: touch.handler })
    controller.enterSystem()
    await boot(controller)
    const open = touch.close()
    const run = controller.runChecks()
    controller.enterSystem()
    expect(navigate).not.toHaveBeenCalled()
    open()
    await run
    controller.enterSystem()
    expect(navigate).toHaveBeenCalledExactlyOnceWith(WEB_APP_URL)
  })

  it('enters at the URL read last', async () => {
    let reads = 0
    const { controller, navigate } = station({
      get_device_console_config: () => ({
        result: { webAppUrl: ++reads === 1 ? WEB_APP_URL : 'https://h5.example.test/moved', touchRequired: false },
      }),
    })
    await boot(controller)
    controller.enterSystem()
    expect(navigate).toHaveBeenCalledExactlyOnceWith('https://h5.example.test/moved')
  })

  it('does not enter with a failed item', async () => {
    const { controller, navigate } = station({}, () => 'down')
    await boot(controller)
    controller.enterSystem()
    expect(navigate).not.toHaveBeenCalled()
  })
})

/** The moments (fake clock, ms since the test began) at which the web app was probed. */
function probeClock(reply: (probe: number) => CommandReply) {
  const begun = Date.now()
  const at: number[] = []
  return {
    at,
    handler: (() => {
      at.push(Date.now() - begun)
      return reply(at.length)
    }) as CommandHandler,
  }
}

function gaps(moments: readonly number[]): number[] {
  return moments.slice(1).map((moment, index) => moment - (moments[index] ?? Number.NaN))
}

const [FIRST_WAIT, SECOND_WAIT] = OFFLINE_RETRY_DELAYS_MS
const LONGEST_WAIT = Math.max(...OFFLINE_RETRY_DELAYS_MS)

describe('automatic retry of the offline screen', () => {
  it('backs off from about ten seconds to one minute and stays there, one request per try', () => {
    expect(FIRST_WAIT).toBeGreaterThanOrEqual(5_000)
    expect(FIRST_WAIT).toBeLessThanOrEqual(10_000)
    expect(LONGEST_WAIT).toBe(60_000)
    expect(OFFLINE_RETRY_DELAYS_MS.at(-1)).toBe(LONGEST_WAIT)
    expect([...OFFLINE_RETRY_DELAYS_MS]).toEqual([...OFFLINE_RETRY_DELAYS_MS].sort((a, b) => a - b))
  })

  // Each try is a whole boot: the boot screen for its minimum time (or as long as the probe
  // takes), then the offline screen again, and only then the next wait.
  it.each([
    ['a web app that answers "fail" at once', (): CommandReply => ({ result: WEB_APP_DOWN }), MINIMUM_BOOT_DISPLAY_MS],
    ['a probe rejected with a text', (): CommandReply => ({ error: 'curl: connection refused' }), MINIMUM_BOOT_DISPLAY_MS],
    ['a probe that never answers', (): CommandReply => 'silent', COMMAND_TIME_LIMIT_MS],
  ])('with %s the station tries again by itself at the slowing pace', async (_name, reply, bootMs) => {
    const probes = probeClock(reply)
    const { controller } = station({ probe_web_app: probes.handler })
    void controller.initialize()
    await vi.advanceTimersByTimeAsync(20 * 60_000)
    const expected = [...OFFLINE_RETRY_DELAYS_MS, LONGEST_WAIT, LONGEST_WAIT].map((wait) => wait + bootMs)
    expect(gaps(probes.at).slice(0, expected.length)).toEqual(expected)
    expect(gaps(probes.at).slice(expected.length).every((gap) => gap === LONGEST_WAIT + bootMs)).toBe(true)
    expect(controller.state.phase).toBe('offline')
  })

  it('shows the boot screen during each try and the same offline screen after it', async () => {
    const { controller } = station({ probe_web_app: answer(WEB_APP_DOWN) })
    await boot(controller)
    await vi.advanceTimersByTimeAsync(FIRST_WAIT - 1)
    expect(controller.state.phase).toBe('offline')
    await vi.advanceTimersByTimeAsync(1)
    expect(controller.state).toMatchObject({ phase: 'boot', bootStatus: 'checking', bootMessage: BOOTING_TEXT })
    await vi.advanceTimersByTimeAsync(MINIMUM_BOOT_DISPLAY_MS)
    expect(controller.state.phase).toBe('offline')
    expect(check(controller, 'network')).toEqual(WEB_APP_DOWN)
  })

  it.each([
    ['on the first try', 2],
    ['after the pace has slowed to its longest wait', 7],
  ])('a web app back %s leads to the self-check with no tap, and the retries end there', async (_name, downFor) => {
    const probes = probeClock((probe) => ({ result: probe <= downFor ? WEB_APP_DOWN : WEB_APP_OK }))
    const { controller, serviceCalls } = station({ probe_web_app: probes.handler })
    void controller.initialize()
    await vi.advanceTimersByTimeAsync(30 * 60_000)
    expect(controller.state.phase).toBe('active')
    expect(controller.ready.value).toBe(true)
    expect(serviceCalls()).toBe(1)
    // The boot's own probe that passed, and the self-check's: nothing after them.
    expect(probes.at).toHaveLength(downFor + 2)
  })

  it.each([
    ['right after the offline screen appears', 0],
    ['once the pace has slowed', FIRST_WAIT + SECOND_WAIT + 2 * MINIMUM_BOOT_DISPLAY_MS + 1_000],
  ])('nothing retries while the Wi-Fi screen is open (opened %s); back on the offline screen the first wait starts again', async (_name, openAt) => {
    const probes = probeClock(() => ({ result: WEB_APP_DOWN }))
    const { controller } = station({ probe_web_app: probes.handler })
    await boot(controller)
    await vi.advanceTimersByTimeAsync(openAt)
    expect(controller.state.phase).toBe('offline')
    const before = probes.at.length
    controller.openNetworkSettings()
    await vi.advanceTimersByTimeAsync(30 * 60_000)
    expect(controller.state.phase).toBe('wifi')
    expect(probes.at).toHaveLength(before)

    controller.closeNetworkSettings()
    await vi.advanceTimersByTimeAsync(FIRST_WAIT - 1)
    expect(probes.at).toHaveLength(before)
    await vi.advanceTimersByTimeAsync(1)
    expect(probes.at).toHaveLength(before + 1)
  })

  it('a "刷新" tap during a wait boots at once, drops the pending try and starts the pace over', async () => {
    const probes = probeClock(() => ({ result: WEB_APP_DOWN }))
    const { controller } = station({ probe_web_app: probes.handler })
    await boot(controller)
    // Three tries by itself: the next wait is the longest.
    await vi.advanceTimersByTimeAsync(FIRST_WAIT + SECOND_WAIT + OFFLINE_RETRY_DELAYS_MS[2] + 3 * MINIMUM_BOOT_DISPLAY_MS)
    expect(probes.at).toHaveLength(4)
    await vi.advanceTimersByTimeAsync(LONGEST_WAIT - 1_000)
    const tappedAt = (probes.at[3] ?? Number.NaN) + MINIMUM_BOOT_DISPLAY_MS + LONGEST_WAIT - 1_000
    void controller.initialize()
    expect(controller.state.phase).toBe('boot')
    await vi.advanceTimersByTimeAsync(MINIMUM_BOOT_DISPLAY_MS + FIRST_WAIT + MINIMUM_BOOT_DISPLAY_MS + SECOND_WAIT)
    expect(probes.at.slice(4)).toEqual([
      tappedAt,
      tappedAt + MINIMUM_BOOT_DISPLAY_MS + FIRST_WAIT,
      tappedAt + 2 * MINIMUM_BOOT_DISPLAY_MS + FIRST_WAIT + SECOND_WAIT,
    ])
  })

  it('taps on "刷新" in quick succession leave one pending try, not one per tap', async () => {
    const probes = probeClock(() => ({ result: WEB_APP_DOWN }))
    const { controller } = station({ probe_web_app: probes.handler })
    await boot(controller)
    for (let tap = 0; tap < 3; tap += 1) {
      void controller.initialize()
      await vi.advanceTimersByTimeAsync(MINIMUM_BOOT_DISPLAY_MS + 500)
    }
    const before = probes.at.length
    await vi.advanceTimersByTimeAsync(FIRST_WAIT)
    expect(probes.at).toHaveLength(before + 1)
  })

  it.each([
    ['a configuration that cannot be read', { get_device_console_config: refuse('NIMBRA_WEB_APP_URL is not set') }, 'boot'],
    ['a station whose self-check runs', {}, 'active'],
  ])('%s is never retried by itself', async (_name, handlers, phase) => {
    const { controller, bridge } = station(handlers)
    await boot(controller)
    const sent = bridge.calls.length
    await vi.advanceTimersByTimeAsync(30 * 60_000)
    expect(controller.state.phase).toBe(phase)
    expect(bridge.calls).toHaveLength(sent)
  })
})

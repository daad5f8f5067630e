// The outside world of each browser test: the shell's command replies and the device service's
// answer. `commands: null` means a plain browser without the shell.
export const WEB_APP_URL = 'https://h5.example.test/station'
const CONFIG = { webAppUrl: WEB_APP_URL, touchRequired: true }
const WEB_APP_OK = { status: 'pass', code: 'web_app_reachable', message: '远端系统可访问（HTTP 200）' }
const WEB_APP_DOWN = { status: 'fail', code: 'web_app_unreachable', message: '无法访问远端系统：Connection timed out' }
const TOUCH_OK = { status: 'pass', code: 'touch_ready', message: '触摸屏已识别' }
const TOUCH_MISSING = { status: 'fail', code: 'touch_missing', message: '未识别到触摸屏，请检查 USB 数据线和供电' }

const PASSING = {
  camera: { status: 'pass', code: 'camera_ready', message: 'Orbbec 深度相机已连接' },
  turntable: { status: 'pass', code: 'turntable_ready', message: '转盘控制器握手成功' },
  log_directory: { status: 'pass', code: 'log_directory_writable', message: '日志目录可写' },
  data_directory: { status: 'pass', code: 'data_directory_writable', message: '数据目录可写' },
}

function diagnostics(overrides = {}) {
  return { status: 200, body: JSON.stringify({ checks: { ...PASSING, ...overrides } }) }
}

function shell(overrides = {}) {
  return {
    get_device_console_config: [{ result: CONFIG }],
    probe_web_app: [{ result: WEB_APP_OK }],
    probe_touchscreen: [{ result: TOUCH_OK }],
    ...overrides,
  }
}

export const SCENARIOS = {
  outsideShell: { commands: null, service: diagnostics() },
  bootChecking: { commands: shell({ get_device_console_config: [{ silent: true }] }), service: diagnostics() },
  offline: { commands: shell({ probe_web_app: [{ result: WEB_APP_DOWN }] }), service: diagnostics() },
  selfCheckRunning: { commands: shell(), service: 'silent' },
  allPass: { commands: shell(), service: diagnostics() },
  failures: {
    commands: shell({
      probe_web_app: [{ result: WEB_APP_OK }, { result: WEB_APP_DOWN }],
      probe_touchscreen: [{ result: TOUCH_MISSING }],
    }),
    service: diagnostics({
      camera: { status: 'fail', code: 'camera_missing', message: '未检测到 Orbbec 深度相机，请检查 USB 连接与供电后重新检测' },
    }),
  },
  service503: { commands: shell(), service: { status: 503, body: '{"detail":"扫描服务正在初始化"}' } },
  service503Html: { commands: shell(), service: { status: 503, body: '<html>busy</html>' } },
  serviceDown: { commands: shell(), service: 'down' },
  serviceGarbage: { commands: shell(), service: { status: 200, body: '{"checks":{"camera":"ok"}}' } },
  // A service that leaves out what a passing result does not need.
  serviceTerse: {
    commands: shell(),
    service: diagnostics({
      camera: { status: 'pass', message: '相机正常' },
      turntable: { status: 'pass', code: null },
      log_directory: { status: 'pass', code: 'ok', message: 42 },
    }),
  },
  hostileShell: {
    commands: shell({
      get_device_console_config: [{ result: { webAppUrl: 'javascript:alert(1)', touchRequired: true } }],
    }),
    service: diagnostics(),
  },
}

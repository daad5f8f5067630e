// Browser tests of the production build in Debian's Chromium: builds the page, serves it under
// the kiosk's policy, fakes the shell bridge and the device service, and walks every screen.
// Prints one line per test and a closing "N passed, M failed".
import { mkdir, mkdtemp, readdir, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { build } from 'vite'
import { installPageFakes } from './page_fakes.mjs'
import { SCENARIOS, WEB_APP_URL } from './scenarios.mjs'
import { startStaticServer } from './static_server.mjs'

const WEB_DIR = join(dirname(fileURLToPath(import.meta.url)), '..')
const ARTIFACTS = process.env.NIMBRA_PAGE_ARTIFACTS ?? join(WEB_DIR, '..', 'artifacts', 'page')
const VIEWPORTS = {
  portrait: { width: 1080, height: 1920 },
  landscape: { width: 1280, height: 800 },
}
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
]

class Failure extends Error {}

function expect(condition, message) {
  if (!condition) throw new Failure(message)
}

function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual)
  const e = JSON.stringify(expected)
  if (a !== e) throw new Failure(`${what}: expected ${e}, got ${a}`)
}

let browser
let origin

/** A fresh page in its own context, with the scenario's outside world in place. */
async function openConsole(scenarioName, { viewport = VIEWPORTS.portrait, reducedMotion = 'no-preference' } = {}) {
  const scenario = SCENARIOS[scenarioName]
  const context = await browser.newContext({ viewport, reducedMotion, locale: 'zh-CN', timezoneId: 'Asia/Shanghai' })
  const page = await context.newPage()
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error.message))
  page.on('console', (message) => {
    // Chromium logs every refused or failed device service request; those are the fake's answers.
    if (message.type() === 'error' && !message.location().url.startsWith('http://127.0.0.1:8080/')) {
      pageErrors.push(message.text())
    }
  })
  await page.addInitScript(installPageFakes, { commands: scenario.commands })
  await page.route('http://127.0.0.1:8080/**', async (route) => {
    const service = scenario.service
    if (service === 'silent') return
    if (service === 'down') return route.abort('connectionrefused')
    await route.fulfill({
      status: service.status,
      headers: { 'access-control-allow-origin': origin, 'content-type': 'application/json' },
      body: service.body,
    })
  })
  await page.route(`${new URL(WEB_APP_URL).origin}/**`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>Nimbra H5</title>' }),
  )
  await page.goto(`${origin}/`)
  return {
    page,
    pageErrors,
    async close() {
      await context.close()
    },
  }
}

async function settled(page) {
  // Waits for the entrance animation, so screenshots show the screen at rest.
  await page.waitForFunction(() =>
    document.getAnimations().every((animation) => animation.animationName !== 'boot-in' || animation.playState === 'finished'),
  )
}

async function expectCleanPage({ page, pageErrors }) {
  const seen = await page.evaluate(() => window.__pageTest)
  expectEqual(seen.violations, [], 'policy violations')
  expectEqual(pageErrors, [], 'page errors')
  const overflow = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    client: document.documentElement.clientWidth,
  }))
  expect(overflow.scroll <= overflow.client, `horizontal overflow ${overflow.scroll} > ${overflow.client}`)
}

// How each screen is reached from its scenario, and what proves it is on show.
const SCREENS = [
  {
    name: 'boot-checking',
    scenario: 'bootChecking',
    reach: async (page) => {
      await page.getByText('设备启动中…').waitFor()
      await page.locator('[data-network="checking"]').waitFor()
    },
  },
  {
    name: 'boot-fail',
    scenario: 'outsideShell',
    reach: async (page) => {
      await page.getByTestId('boot-retry').waitFor()
      expectEqual(await page.getByTestId('boot-message').textContent(), '网络配置异常', 'boot message')
      expectEqual(await page.getByTestId('boot-detail').textContent(), 'NIMBRA_WEB_APP_URL 未配置', 'boot detail')
      await page.locator('[data-network="offline"]').waitFor()
    },
  },
  {
    name: 'offline',
    scenario: 'offline',
    reach: async (page) => {
      await page.getByText('当前网络未连接').waitFor()
      await page.getByTestId('network-refresh').waitFor()
    },
  },
  {
    name: 'wifi',
    scenario: 'offline',
    reach: async (page) => {
      await page.getByTestId('network-settings').click()
      await page.getByText('WiFi 设置页尚未接入。连接好网络后返回并点击“刷新”。').waitFor()
    },
  },
  {
    name: 'self-check-running',
    scenario: 'selfCheckRunning',
    reach: async (page) => {
      await page.getByTestId('recheck').getByText('检测中…').waitFor()
      expectEqual(await page.getByTestId('check-counter').textContent(), '0/6', 'counter')
      expect(await page.getByTestId('recheck').isDisabled(), 'recheck enabled while busy')
    },
  },
  {
    name: 'self-check-pass',
    scenario: 'allPass',
    reach: async (page) => {
      await page.locator('[data-testid="enter-system"]:enabled').waitFor()
      expectEqual(await page.getByTestId('check-counter').textContent(), '6/6', 'counter')
      const gradients = await page.evaluate(() =>
        ['[data-testid="enter-system"]', '[data-testid="check-progress"]'].map(
          (selector) => getComputedStyle(document.querySelector(selector)).backgroundImage,
        ),
      )
      expect(gradients.every((g) => g.includes('in oklch')), `gradients not in OKLCH: ${gradients}`)
    },
  },
  {
    name: 'self-check-fail',
    scenario: 'failures',
    reach: async (page) => {
      await page.getByTestId('config-error').waitFor()
      expectEqual(await page.getByTestId('config-error').textContent(), '无法访问远端系统：Connection timed out', 'error line')
      expect(await page.getByTestId('enter-system').isDisabled(), 'next enabled despite failures')
      await page.locator('[data-network="offline"]').waitFor()
    },
  },
]

const tests = []
function test(name, body) {
  tests.push({ name, body })
}

test('build output: four files with hashed names, a policy-safe index.html, no dev fakes', async (dist) => {
  const files = (await readdir(dist, { recursive: true, withFileTypes: true }))
    .filter((entry) => entry.isFile())
    .map((entry) => relative(dist, join(entry.parentPath, entry.name)))
    .sort()
  expectEqual(files.length, 4, `files ${files.join(', ')}`)
  const hashed = (base, ext) => new RegExp(`^assets/${base}-[A-Za-z0-9_-]{8}\\.${ext}$`)
  expect(files.some((f) => hashed('index', 'js').test(f)), `no index-<hash>.js in ${files}`)
  expect(files.some((f) => hashed('index', 'css').test(f)), `no index-<hash>.css in ${files}`)
  expect(files.some((f) => hashed('device-illustration', 'png').test(f)), `no device-illustration-<hash>.png in ${files}`)
  expect(files.includes('index.html'), 'no index.html')

  const html = await readFile(join(dist, 'index.html'), 'utf8')
  expect(html.includes('<html lang="zh-CN">'), 'document language')
  expect(/<meta charset="UTF-8"/i.test(html), 'charset')
  expect(html.includes('content="width=device-width, initial-scale=1.0"'), 'viewport')
  expect(html.includes('<title>Nimbra Device Console</title>'), 'title')
  expect(/<script type="module" crossorigin src="\/assets\/index-[^"]+\.js"><\/script>/.test(html), 'module script')
  expect(/<link rel="stylesheet" crossorigin href="\/assets\/index-[^"]+\.css">/.test(html), 'stylesheet')
  expect((html.match(/<script/g) ?? []).length === 1, 'more than one script element')
  expect(!/rel="(icon|modulepreload)"/.test(html), 'favicon or preload link')
  const body = html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>')).trim()
  expectEqual(body, '<div id="app"></div>', 'body')

  const script = await readFile(join(dist, files.find((f) => f.endsWith('.js'))), 'utf8')
  for (const devOnly of ['h5.nimbra.example', 'camera-fail', 'unknown fake scenario', 'Failed to fetch', 'fake']) {
    expect(!script.includes(devOnly), `the production script contains "${devOnly}"`)
  }
  const css = await readFile(join(dist, files.find((f) => f.endsWith('.css'))), 'utf8')
  expect(!/@font-face|url\(/.test(css), 'the stylesheet loads fonts or files')
})

for (const [viewportName, viewport] of Object.entries(VIEWPORTS)) {
  for (const screen of SCREENS) {
    test(`${screen.name} at ${viewportName} ${viewport.width}x${viewport.height}`, async () => {
      const session = await openConsole(screen.scenario, { viewport })
      try {
        await screen.reach(session.page)
        await settled(session.page)
        await session.page.screenshot({ path: join(ARTIFACTS, `${screen.name}-${viewportName}.png`) })
        await expectCleanPage(session)
      } finally {
        await session.close()
      }
    })
  }
}

test('boot illustration shrinks on failure only on a short landscape screen', async () => {
  // Viewport, scenario, expected illustration height in viewport heights.
  const cases = [
    ['landscape', 'outsideShell', 0.24],
    ['landscape', 'bootChecking', 0.38],
    ['portrait', 'outsideShell', 0.38],
  ]
  const wrong = []
  for (const [viewportName, scenario, share] of cases) {
    const session = await openConsole(scenario, { viewport: VIEWPORTS[viewportName] })
    try {
      await session.page.getByTestId('boot-message').waitFor()
      if (scenario === 'outsideShell') await session.page.getByTestId('boot-retry').waitFor()
      const height = await session.page.locator('.device-illustration').evaluate((img) => img.getBoundingClientRect().height)
      const expected = VIEWPORTS[viewportName].height * share
      if (Math.abs(height - expected) > 1) wrong.push(`${viewportName}/${scenario}: ${height}px, expected ${expected}px`)
    } finally {
      await session.close()
    }
  }
  expectEqual(wrong, [], 'illustration heights')
})

test('outside the shell a retry shows the same failure again', async () => {
  const session = await openConsole('outsideShell')
  try {
    await session.page.getByTestId('boot-retry').click()
    await session.page.getByTestId('boot-retry').waitFor()
    expectEqual(await session.page.getByTestId('boot-detail').textContent(), 'NIMBRA_WEB_APP_URL 未配置', 'detail')
    const calls = await session.page.evaluate(() => window.__pageTest.calls)
    expectEqual(calls, [], 'bridge calls')
  } finally {
    await session.close()
  }
})

test('offline to Wi-Fi and back replays the entrance, refresh boots again', async () => {
  const session = await openConsole('offline')
  const { page } = session
  try {
    await page.getByTestId('network-settings').click()
    await page.getByTestId('wifi-back').click()
    const entering = await page.evaluate(() =>
      document.getAnimations().some((a) => a.animationName === 'boot-in' && a.playState === 'running'),
    )
    expect(entering, 'the offline screen came back without its entrance animation')
    await page.getByTestId('network-refresh').click()
    await page.getByText('设备启动中…').waitFor()
    await page.getByTestId('network-refresh').waitFor()
    await expectCleanPage(session)
  } finally {
    await session.close()
  }
})

test('next hands the window to the web app, sending plain empty arguments to the shell', async () => {
  const session = await openConsole('allPass')
  const { page } = session
  try {
    const calls = await (async () => {
      await page.locator('[data-testid="enter-system"]:enabled').waitFor()
      return page.evaluate(() => window.__pageTest.calls)
    })()
    expect(calls.every((call) => call.args === '{}' && call.options === 'none'), `calls ${JSON.stringify(calls)}`)
    await page.getByTestId('enter-system').click()
    await page.waitForURL(WEB_APP_URL)
    expectEqual(await page.title(), 'Nimbra H5', 'title after hand-off')
  } finally {
    await session.close()
  }
})

test('a configuration pointing at a script URL is refused, not followed', async () => {
  const session = await openConsole('hostileShell')
  try {
    await session.page.getByTestId('boot-retry').waitFor()
    expectEqual(await session.page.getByTestId('boot-detail').textContent(), '远端系统配置无效', 'detail')
    await expectCleanPage(session)
  } finally {
    await session.close()
  }
})

test('device service failures reach the service row through real fetch and CORS', async () => {
  // Scenario, and the message the service row must show.
  const cases = [
    ['service503', '扫描服务正在初始化'],
    ['service503Html', 'HTTP 503'],
    ['serviceDown', 'Failed to fetch'],
    ['serviceGarbage', '主机服务返回的诊断结果不完整'],
  ]
  const wrong = []
  for (const [scenario, message] of cases) {
    const session = await openConsole(scenario, { viewport: VIEWPORTS.landscape })
    try {
      const row = session.page.locator('[data-check="api"]')
      await session.page.locator('[data-check="api"][data-status="fail"]').waitFor()
      const shown = await row.locator('.check-message').textContent()
      if (shown !== message) wrong.push(`${scenario}: "${shown}", expected "${message}"`)
      await settled(session.page)
      await session.page.screenshot({ path: join(ARTIFACTS, `service-${scenario}-landscape.png`) })
      await expectCleanPage(session)
    } catch (error) {
      wrong.push(`${scenario}: ${error.message}`)
    } finally {
      await session.close()
    }
  }
  expectEqual(wrong, [], 'service rows')
})

test('results without a code or a text message still pass, showing their message or the description', async () => {
  const session = await openConsole('serviceTerse')
  const { page } = session
  try {
    await page.locator('[data-testid="enter-system"]:enabled').waitFor()
    const rows = {}
    for (const id of ['api', 'camera', 'turntable', 'logDirectory', 'dataDirectory']) {
      const row = page.locator(`[data-check="${id}"]`)
      rows[id] = [await row.getAttribute('data-status'), await row.locator('.check-message').textContent()]
    }
    expectEqual(
      rows,
      {
        api: ['pass', '主机服务正常'],
        camera: ['pass', '相机正常'],
        turntable: ['pass', '串口控制器握手'],
        logDirectory: ['pass', '运行日志目录写入'],
        dataDirectory: ['pass', '数据目录可写'],
      },
      'service rows',
    )
    await expectCleanPage(session)
  } finally {
    await session.close()
  }
})

test('context menu and drag are blocked everywhere', async () => {
  const session = await openConsole('outsideShell')
  const { page } = session
  try {
    await page.getByTestId('boot-retry').waitFor()
    await page.mouse.click(200, 200, { button: 'right' })
    const image = await page.locator('.device-illustration').boundingBox()
    await page.mouse.click(image.x + image.width / 2, image.y + image.height / 2, { button: 'right' })
    await page.mouse.move(image.x + image.width / 2, image.y + image.height / 2)
    await page.mouse.down()
    await page.mouse.move(image.x + image.width / 2 + 60, image.y + 40, { steps: 8 })
    await page.mouse.up()
    const seen = await page.evaluate(() => window.__pageTest)
    expectEqual(seen.contextMenus, [true, true], 'context menu events prevented')
    expect(seen.dragStarts.length > 0, 'the drag never started, so the test proves nothing')
    expect(seen.dragStarts.every(Boolean), `drag starts prevented: ${seen.dragStarts}`)
    const styles = await page.evaluate(() => {
      const body = getComputedStyle(document.body)
      return { select: body.userSelect, callout: body.webkitTouchCallout ?? 'none' }
    })
    expectEqual(styles.select, 'none', 'text selection')
  } finally {
    await session.close()
  }
})

test('reduced motion stops the entrance, the wave, the pulse and the progress transition', async () => {
  const durations = async (reducedMotion) => {
    const session = await openConsole('bootChecking', { reducedMotion })
    try {
      await session.page.locator('.wave-bar').first().waitFor()
      return await session.page.evaluate(() => {
        const seconds = (text) => Math.max(...text.split(',').map((part) => parseFloat(part) * (part.trim().endsWith('ms') ? 0.001 : 1)))
        const style = (selector) => getComputedStyle(document.querySelector(selector))
        return {
          screen: seconds(style('.screen').animationDuration),
          wave: seconds(style('.wave-bar').animationDuration),
          waveRuns: style('.wave-bar').animationIterationCount,
          pulse: seconds(style('.network-arcs').animationDuration),
          button: seconds(style('.btn-primary, .boot-retry, button, .screen').transitionDuration),
        }
      })
    } finally {
      await session.close()
    }
  }
  const moving = await durations('no-preference')
  expect(moving.screen === 0.6 && moving.wave === 1.1 && moving.pulse === 1, `normal motion ${JSON.stringify(moving)}`)
  expectEqual(moving.waveRuns, 'infinite', 'normal wave iterations')
  const still = await durations('reduce')
  expect(still.screen < 0.001 && still.wave < 0.001 && still.pulse < 0.001, `reduced motion ${JSON.stringify(still)}`)
  expectEqual(still.waveRuns, '1', 'reduced wave iterations')

  const session = await openConsole('allPass', { reducedMotion: 'reduce' })
  try {
    await session.page.locator('[data-testid="enter-system"]:enabled').waitFor()
    const bar = await session.page.getByTestId('check-progress').evaluate((el) => getComputedStyle(el).transitionDuration)
    expect(parseFloat(bar) < 0.001, `progress transition ${bar}`)
  } finally {
    await session.close()
  }
})

test('below 320px the page keeps 320px and cannot scroll sideways', async () => {
  const wrong = []
  for (const scenario of ['allPass', 'offline', 'outsideShell']) {
    const session = await openConsole(scenario, { viewport: { width: 280, height: 640 } })
    try {
      await (scenario === 'allPass'
        ? session.page.locator('[data-testid="enter-system"]:enabled')
        : scenario === 'offline'
          ? session.page.getByTestId('network-refresh')
          : session.page.getByTestId('boot-retry')
      ).waitFor()
      // A sideways swipe or wheel turn is how an operator would try to scroll.
      await session.page.mouse.move(140, 320)
      await session.page.mouse.wheel(300, 0)
      await session.page.keyboard.press('ArrowRight')
      const state = await session.page.evaluate(
        () =>
          new Promise((resolve) =>
            requestAnimationFrame(() =>
              resolve({ bodyWidth: document.body.getBoundingClientRect().width, scrollX: window.scrollX }),
            ),
          ),
      )
      if (state.bodyWidth !== 320 || state.scrollX !== 0) wrong.push(`${scenario}: ${JSON.stringify(state)}`)
      await settled(session.page)
      await session.page.screenshot({ path: join(ARTIFACTS, `narrow-${scenario}.png`) })
      const seen = await session.page.evaluate(() => window.__pageTest.violations)
      if (seen.length > 0) wrong.push(`${scenario}: violations ${seen}`)
    } finally {
      await session.close()
    }
  }
  expectEqual(wrong, [], 'narrow viewport')
})

test('the policy is enforced and its violations are seen (control for every clean-page check)', async () => {
  const session = await openConsole('outsideShell')
  const { page } = session
  try {
    await page.getByTestId('boot-retry').waitFor()
    const outcome = await page.evaluate(async () => {
      const inline = document.createElement('script')
      inline.textContent = 'window.__inlineRan = true'
      document.body.append(inline)
      const other = await fetch('http://127.0.0.2:9/').then(
        () => 'connected',
        () => 'blocked',
      )
      await new Promise((resolve) => setTimeout(resolve, 50))
      return { inlineRan: window.__inlineRan === true, other, violations: window.__pageTest.violations.length }
    })
    expectEqual(outcome, { inlineRan: false, other: 'blocked', violations: 2 }, 'policy control')
  } finally {
    await session.close()
  }
})

async function main() {
  const started = Date.now()
  const dist = await mkdtemp(join(tmpdir(), 'nimbra-page-'))
  await mkdir(ARTIFACTS, { recursive: true })
  await build({ root: WEB_DIR, logLevel: 'warn', build: { outDir: dist, emptyOutDir: true } })
  const server = await startStaticServer(dist)
  origin = server.origin
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS })
  // BROWSER_TEST_FILTER=<text> runs only the tests whose name contains it.
  const filter = process.env.BROWSER_TEST_FILTER ?? ''
  let passed = 0
  let failed = 0
  try {
    for (const { name, body } of tests.filter((candidate) => candidate.name.includes(filter))) {
      const testStarted = Date.now()
      try {
        await body(dist)
        passed += 1
        console.log(`✓ ${name} (${Date.now() - testStarted} ms)`)
      } catch (error) {
        failed += 1
        console.log(`✗ ${name}\n    ${error instanceof Failure ? error.message : error.stack}`)
      }
    }
  } finally {
    await browser.close()
    await server.stop()
    await rm(dist, { recursive: true, force: true })
  }
  console.log(`screenshots in ${ARTIFACTS}; ${((Date.now() - started) / 1000).toFixed(1)} s`)
  console.log(`${passed} passed, ${failed} failed`)
  process.exitCode = failed === 0 ? 0 : 1
}

await main()

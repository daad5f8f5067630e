// Stands in for the kiosk shell's command bridge when the console page runs in the floor host
// or in Chromium: the answers of a healthy station, so those hosts reach the same settled
// self-check screen as the console. run.sh puts the web app's address in place of the mark.
;(() => {
  'use strict'
  const answers = {
    get_device_console_config: { webAppUrl: '@WEB_APP_URL@', touchRequired: false },
    probe_web_app: { status: 'pass', code: 'web_app_reachable', message: '远端系统可访问（HTTP 200）' },
    probe_touchscreen: { status: 'pass', code: 'touch_optional', message: '当前部署未强制要求触摸屏' },
  }
  window.__NIMBRA_KIOSK__ = {
    invoke(command) {
      return Object.hasOwn(answers, command)
        ? Promise.resolve(structuredClone(answers[command]))
        : Promise.reject(new Error(`unknown command ${command}`))
    },
  }
})()

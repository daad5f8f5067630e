#!/usr/bin/env node
// Brings up a whole station on this machine: the device service simulator with a scenario and
// the demo remote web app. Prints where they listen and their process ids (one JSON object
// with --json), then stays in the foreground until SIGINT or SIGTERM and takes both down.
// With the scenario "down" the device service is simply not started.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseOptions, integerOption, runCli } from './cli-options.mjs';

const PROGRAM = 'station';
const HERE = fileURLToPath(new URL('.', import.meta.url));
// Only catches a simulator that hangs before listening; they normally start in well under a second.
const READY_TIMEOUT_MS = 15_000;
const USAGE =
  `usage: ${PROGRAM} [--scenario NAME] [--delay MS] [--host ADDR] [--device-port N] [--web-port N]\n` +
  '               [--web-status CODE] [--web-location URL] [--web-down-until MS] [--log-dir DIR] [--json]';

function parseCommandLine(argv) {
  const values = parseOptions(
    argv,
    {
      scenario: { type: 'string', default: 'all-pass' },
      delay: { type: 'string' },
      host: { type: 'string', default: '127.0.0.1' },
      'device-port': { type: 'string', default: '8080' },
      'web-port': { type: 'string', default: '5173' },
      'web-status': { type: 'string' },
      'web-location': { type: 'string' },
      'web-down-until': { type: 'string' },
      'log-dir': { type: 'string' },
      json: { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
    USAGE,
  );
  if (values.help) {
    process.stdout.write(`${USAGE}\n`);
    process.exit(0);
  }
  // Ports are checked here so that a typo fails before anything starts; the rest is checked by
  // the simulator that takes it.
  integerOption('device-port', values['device-port'], { min: 0, max: 65535 });
  integerOption('web-port', values['web-port'], { min: 0, max: 65535 });
  return values;
}

function simulatorArguments(values) {
  const device = ['--scenario', values.scenario, '--host', values.host, '--port', values['device-port']];
  if (values.delay !== undefined) device.push('--delay', values.delay);
  const web = ['--host', values.host, '--port', values['web-port']];
  if (values['web-status'] !== undefined) web.push('--status', values['web-status']);
  if (values['web-location'] !== undefined) web.push('--location', values['web-location']);
  if (values['web-down-until'] !== undefined) web.push('--down-until', values['web-down-until']);
  if (values['log-dir'] !== undefined) {
    device.push('--log', join(values['log-dir'], 'device-service.log'));
    web.push('--log', join(values['log-dir'], 'web-app.log'));
  }
  return { device, web };
}

// Starts one simulator and resolves with its URL once it has announced where it listens.
// Its further standard error is passed through; its request log goes to our standard output.
function start(script, args) {
  const child = spawn(process.execPath, [join(HERE, script), ...args], { stdio: ['ignore', 'inherit', 'pipe'] });
  const ready = new Promise((resolve, reject) => {
    let buffered = '';
    let announced = false;
    const timer = setTimeout(() => reject(new Error(`${script} did not start within ${READY_TIMEOUT_MS} ms`)), READY_TIMEOUT_MS);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      if (announced) return process.stderr.write(text);
      buffered += text;
      const match = /listening on (http:\/\/\S+?)\/?(?:\s|$)/.exec(buffered);
      if (!match) return;
      announced = true;
      clearTimeout(timer);
      resolve(match[1]);
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      if (!announced) reject(new Error(`${script} ended before listening (${signal ?? `status ${code}`}): ${buffered.trim()}`));
    });
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
  return { child, ready };
}

function stopAll(children) {
  return Promise.all(
    children.map(
      (child) =>
        new Promise((resolve) => {
          if (child.exitCode !== null || child.signalCode !== null) return resolve();
          child.once('exit', resolve);
          child.kill('SIGTERM');
        }),
    ),
  );
}

async function main() {
  const values = parseCommandLine(process.argv.slice(2));
  const args = simulatorArguments(values);
  const children = [];
  let stopping = false;
  const shutDown = async (status) => {
    stopping = true;
    await stopAll(children);
    process.exit(status);
  };
  process.on('SIGINT', () => shutDown(0));
  process.on('SIGTERM', () => shutDown(0));

  const hostPart = values.host.includes(':') ? `[${values.host}]` : values.host;
  let device = { url: `http://${hostPart}:${values['device-port']}`, pid: null, scenario: values.scenario };
  const starting = [];
  if (values.scenario !== 'down') {
    const started = start('device-service.mjs', args.device);
    children.push(started.child);
    starting.push(started.ready.then((url) => (device = { url, pid: started.child.pid, scenario: values.scenario })));
  }
  const web = start('web-app.mjs', args.web);
  children.push(web.child);
  let webApp;
  starting.push(web.ready.then((url) => (webApp = { url: `${url}/`, pid: web.child.pid })));

  try {
    await Promise.all(starting);
  } catch (error) {
    process.stderr.write(`${PROGRAM}: ${error.message}\n`);
    return shutDown(1);
  }
  for (const child of children) {
    child.on('exit', (code, signal) => {
      if (stopping) return;
      process.stderr.write(`${PROGRAM}: simulator ${child.pid} ended (${signal ?? `status ${code}`}); stopping the station\n`);
      shutDown(1);
    });
  }

  const env = { NIMBRA_WEB_APP_URL: webApp.url, NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP: 'true' };
  if (values.json) {
    process.stdout.write(`${JSON.stringify({ deviceService: device, webApp, env })}\n`);
    return;
  }
  const deviceLine =
    device.pid === null
      ? `${device.url}  not started (scenario down)`
      : `${device.url}  pid ${device.pid}  scenario ${device.scenario}`;
  process.stdout.write(
    `device service  ${deviceLine}\n` +
      `web app         ${webApp.url}  pid ${webApp.pid}\n` +
      `console env     ${Object.entries(env).map(([k, v]) => `${k}=${v}`).join(' ')}\n` +
      'stop with Ctrl-C\n',
  );
}

await runCli(PROGRAM, main);

#!/usr/bin/env node
// Stands in for the station's scanner service: answers POST /v1/diagnostics the way the real
// service does on the wire (status, JSON body, CORS for the console page), with the outcome
// chosen at start by a scenario. Node standard library only.
import { createServer } from 'node:http';
import { parseOptions, integerOption, choiceOption, runCli, UsageError } from './cli-options.mjs';
import { createRequestLog } from './request-log.mjs';

const PROGRAM = 'device-service';
const DIAGNOSTICS_PATH = '/v1/diagnostics';
const PAGE_ORIGIN = 'nimbra://localhost';
// The diagnostics call carries no body; anything larger than this is not a client of ours.
const MAX_BODY_BYTES = 64 * 1024;

const USAGE = `usage: ${PROGRAM} [--scenario NAME] [--host ADDR] [--port N] [--delay MS] [--log FILE] [--allow-origin ORIGIN]...`;

const PASS_CHECKS = {
  camera: {
    status: 'pass',
    code: 'camera_ready',
    message: 'Orbbec 深度相机已连接',
    device: { model: 'Orbbec Femto Bolt', serial: 'CL8K14100SIM', usb_speed: '5Gbps' },
  },
  turntable: {
    status: 'pass',
    code: 'turntable_ready',
    message: '转盘控制器握手成功（/dev/ttyUSB0）',
    port: '/dev/ttyUSB0',
    firmware: '2.3.1',
  },
  log_directory: {
    status: 'pass',
    code: 'log_directory_writable',
    message: '日志目录可写：/var/log/nimbra',
    path: '/var/log/nimbra',
  },
  data_directory: {
    status: 'pass',
    code: 'data_directory_writable',
    message: '数据目录可写：/var/lib/nimbra/scans',
    path: '/var/lib/nimbra/scans',
    free_bytes: 182536110080,
  },
};

const FAILED_CHECKS = {
  camera: {
    status: 'fail',
    code: 'camera_not_found',
    message: '未检测到 Orbbec 深度相机，请检查 USB 连接',
    device: null,
  },
  turntable: {
    status: 'fail',
    code: 'turntable_handshake_timeout',
    message: '转盘控制器无响应，请检查串口线与电源',
    port: '/dev/ttyUSB0',
    firmware: null,
  },
  log_directory: {
    status: 'fail',
    code: 'log_directory_not_writable',
    message: '日志目录不可写：/var/log/nimbra（权限不足）',
    path: '/var/log/nimbra',
  },
  data_directory: {
    status: 'fail',
    code: 'data_directory_full',
    message: '数据目录空间不足：/var/lib/nimbra/scans 仅剩 120 MB',
    path: '/var/lib/nimbra/scans',
    free_bytes: 125829120,
  },
};

function diagnosticsReply(failing) {
  const checks = {};
  for (const name of Object.keys(PASS_CHECKS)) {
    checks[name] = failing.includes(name) ? FAILED_CHECKS[name] : PASS_CHECKS[name];
  }
  return json(200, {
    service: 'nimbra-scanner-service',
    version: '1.4.2',
    station_id: 'NB-SIM-01',
    checked_at: new Date().toISOString(),
    duration_ms: 412,
    overall: failing.length === 0 ? 'pass' : 'fail',
    checks,
  });
}

function json(status, value) {
  return { status, headers: { 'content-type': 'application/json' }, body: JSON.stringify(value) };
}

const HTML_500 =
  '<html>\r\n<head><title>500 Internal Server Error</title></head>\r\n<body>\r\n' +
  '<center><h1>500 Internal Server Error</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n';

// What POST /v1/diagnostics answers in each scenario; "down" never gets this far.
const SCENARIOS = {
  'all-pass': () => diagnosticsReply([]),
  'camera-fail': () => diagnosticsReply(['camera']),
  'turntable-fail': () => diagnosticsReply(['turntable']),
  'storage-fail': () => diagnosticsReply(['log_directory', 'data_directory']),
  'unavailable-503': () => json(503, { detail: '扫描服务正在初始化设备，请稍后重试' }),
  'error-500-html': () => ({ status: 500, headers: { 'content-type': 'text/html' }, body: HTML_500 }),
  'no-content-204': () => ({ status: 204, headers: {}, body: '' }),
  slow: () => diagnosticsReply([]),
  down: null,
};

const TOKEN = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;

function corsHeaders(origin, allowedOrigins) {
  // Vary on every answer: a cache between page and service must not mix origins.
  const headers = { vary: 'Origin' };
  if (origin !== undefined && allowedOrigins.includes(origin)) headers['access-control-allow-origin'] = origin;
  return headers;
}

function preflight(req, allowedOrigins) {
  const origin = req.headers.origin;
  const method = req.headers['access-control-request-method'];
  if (!allowedOrigins.includes(origin)) return json(400, { detail: 'Disallowed CORS origin' });
  if (method !== 'POST') return json(400, { detail: 'Disallowed CORS method' });
  const requested = (req.headers['access-control-request-headers'] ?? '')
    .split(',')
    .map((name) => name.trim())
    .filter((name) => name !== '');
  if (!requested.every((name) => TOKEN.test(name))) return json(400, { detail: 'Disallowed CORS headers' });
  const headers = {
    'access-control-allow-methods': 'POST, OPTIONS',
    'access-control-max-age': '600',
  };
  if (requested.length > 0) headers['access-control-allow-headers'] = requested.join(', ');
  return { status: 204, headers, body: '' };
}

function route(req) {
  const path = req.url.split('?')[0];
  if (path !== DIAGNOSTICS_PATH) return json(404, { detail: 'Not Found' });
  if (req.method !== 'POST') {
    const answer = json(405, { detail: 'Method Not Allowed' });
    answer.headers.allow = 'POST, OPTIONS';
    return answer;
  }
  return null; // the scenario answers
}

function send(req, res, answer, allowedOrigins) {
  if (res.headersSent || res.destroyed) return;
  const headers = { ...corsHeaders(req.headers.origin, allowedOrigins), ...answer.headers };
  if (answer.status !== 204) headers['content-length'] = Buffer.byteLength(answer.body);
  res.writeHead(answer.status, headers);
  res.end(answer.status === 204 ? undefined : answer.body);
}

// Reads and drops the request body; answers 413 and closes the connection past the limit.
function drainBody(req, res, allowedOrigins, onDone) {
  const tooLarge = () => {
    const answer = json(413, { detail: `Request body larger than ${MAX_BODY_BYTES} bytes` });
    answer.headers.connection = 'close';
    send(req, res, answer, allowedOrigins);
    req.removeAllListeners('data');
    res.on('finish', () => req.socket.end());
  };
  const declared = Number(req.headers['content-length'] ?? 0);
  if (declared > MAX_BODY_BYTES) return tooLarge();
  let received = 0;
  let overflowed = false;
  req.on('data', (chunk) => {
    received += chunk.length;
    if (received > MAX_BODY_BYTES && !overflowed) {
      overflowed = true;
      tooLarge();
    }
  });
  req.on('end', () => {
    if (!overflowed) onDone();
  });
  req.on('error', () => {});
}

function parseCommandLine(argv) {
  const values = parseOptions(
    argv,
    {
      scenario: { type: 'string', default: 'all-pass' },
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string', default: '8080' },
      delay: { type: 'string', default: '8000' },
      log: { type: 'string' },
      'allow-origin': { type: 'string', multiple: true, default: [PAGE_ORIGIN] },
      help: { type: 'boolean', default: false },
    },
    USAGE,
  );
  if (values.help) {
    process.stdout.write(`${USAGE}\nscenarios: ${Object.keys(SCENARIOS).join(', ')}\n`);
    process.exit(0);
  }
  for (const origin of values['allow-origin']) {
    if (origin === '*' || origin.trim() === '') throw new UsageError('--allow-origin takes one exact origin');
  }
  return {
    scenario: choiceOption('scenario', values.scenario, Object.keys(SCENARIOS)),
    host: values.host,
    port: integerOption('port', values.port, { min: 0, max: 65535 }),
    delay: integerOption('delay', values.delay, { min: 0, max: 3_600_000 }),
    log: values.log,
    allowedOrigins: values['allow-origin'],
  };
}

async function main() {
  const options = parseCommandLine(process.argv.slice(2));
  const url = `http://${options.host.includes(':') ? `[${options.host}]` : options.host}:${options.port}`;
  if (options.scenario === 'down') {
    process.stderr.write(`${PROGRAM}: scenario down: nothing listens on ${url}, the page gets a refused connection\n`);
    return;
  }
  const log = createRequestLog(options.log);
  const answerScenario = SCENARIOS[options.scenario];

  const handle = (req, res) => {
    log({ method: req.method, path: req.url, origin: req.headers.origin });
    res.on('error', () => {});
    drainBody(req, res, options.allowedOrigins, () => {
      const isPreflight = req.method === 'OPTIONS' && req.headers['access-control-request-method'] !== undefined;
      const answer = isPreflight ? preflight(req, options.allowedOrigins) : route(req);
      if (answer) return send(req, res, answer, options.allowedOrigins);
      if (options.scenario !== 'slow') return send(req, res, answerScenario(), options.allowedOrigins);
      const timer = setTimeout(() => send(req, res, answerScenario(), options.allowedOrigins), options.delay);
      res.on('close', () => clearTimeout(timer));
    });
  };
  const server = createServer(handle);
  // A client that asks before uploading a too large body is refused before it sends it.
  server.on('checkContinue', (req, res) => {
    if (Number(req.headers['content-length'] ?? 0) <= MAX_BODY_BYTES) res.writeContinue();
    handle(req, res);
  });
  // Slow uploads and idle sockets must not pin the simulator forever.
  server.requestTimeout = 30_000;
  server.headersTimeout = 10_000;
  server.on('clientError', (error, socket) => {
    log({ method: null, path: null, origin: null, error: error.code ?? 'client_error' });
    if (!socket.writable) return socket.destroy();
    const [status, reason] =
      error.code === 'HPE_HEADER_OVERFLOW' ? [431, 'Request Header Fields Too Large'] : [400, 'Bad Request'];
    const body = JSON.stringify({ detail: reason });
    socket.end(
      `HTTP/1.1 ${status} ${reason}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n` +
        `Connection: close\r\n\r\n${body}`,
    );
  });
  server.on('error', (error) => {
    process.stderr.write(`${PROGRAM}: cannot listen on ${url}: ${error.message}\n`);
    process.exit(1);
  });
  server.listen(options.port, options.host, () => {
    const { port } = server.address();
    const bound = url.replace(/:\d+$/, `:${port}`);
    process.stderr.write(`${PROGRAM}: listening on ${bound} (scenario ${options.scenario})\n`);
  });
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
      server.close();
      server.closeAllConnections();
      process.exit(0);
    });
  }
}

await runCli(PROGRAM, main);

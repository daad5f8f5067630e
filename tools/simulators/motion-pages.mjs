// The web app's motion pages (GET /motion/<kind>): a web app's everyday screens, each still but
// for one moving thing in a fixed place, so that a benchmark can weigh what a frame costs and
// read the frames off the screen, and a test can tell a drawing mode that gets them wrong.
//
//   arrow    a 80×100 px arrow bouncing at the screen's right edge (a CSS animation); the rest of
//            the screen, a card of text and buttons, never changes
//   spinner  a 64 px loading ring turning (a CSS animation) on the same still screen
//   cube     an 800×800 preserve-3d cube under a 1200 px perspective, turned every animation frame
//   mesh     an 800×800 WebGL canvas: a lit, rippled surface of 200,000 triangles turning
//   carousel a 920×400 strip of slides moved one slide along every 2 s by a class that changes
//            its 2D transform (a CSS transition of 0.6 s)
//   slide2d  a 160 px ball moved every animation frame by script, as a 2D translate (the page
//            that weighs what watching a page for CSS 3D costs a frame)
//   deck     a slide deck: 48 positioned sections, each its own layer (will-change: transform)
//            under a 2D translate and scale, still, and one small bouncing arrow
//
// Every 2 s a page reports to GET /motion/figures?... (answered 204), so its figures land in the
// request log: kind, raf (animation frame callbacks a second), webgl (for the mesh: "webgl2",
// "webgl" or "none").

// Where the moving thing is, in CSS pixels from the page's top left corner.
export const MOTION_LAYOUT = Object.freeze({
  arrow: { x: 960, y: 860, width: 120, height: 100 },
  spinner: { x: 508, y: 1400, width: 64, height: 64 },
  cube: { x: 140, y: 560, width: 800, height: 800 },
  mesh: { x: 140, y: 560, width: 800, height: 800 },
  carousel: { x: 80, y: 900, width: 920, height: 400 },
  slide2d: { x: 80, y: 900, width: 920, height: 160 },
  deck: { x: 960, y: 1700, width: 120, height: 100 },
});

export const MOTION_KINDS = Object.freeze(Object.keys(MOTION_LAYOUT));

// The still part: what a web app's start screen holds around the moving thing.
function stillScreen() {
  const rows = ['身高', '体重', '年龄', '性别', '体态评估', '足弓', '肩颈'];
  return `<header><h1>体态评估</h1><p>请站上转台，双臂自然下垂，目视前方。</p></header>
<section class="card">${rows.map((r, i) => `<div class="row"><span>${r}</span><b>${(i * 37) % 100}</b></div>`).join('')}</section>
<footer><button>开始测量</button><button class="ghost">历史记录</button></footer>`;
}

function movingThing(kind) {
  const at = MOTION_LAYOUT[kind];
  const place = `left: ${at.x}px; top: ${at.y}px; width: ${at.width}px; height: ${at.height}px;`;
  switch (kind) {
    case 'arrow':
      return {
        style: `#arrow { position: absolute; ${place} animation: nudge 0.9s ease-in-out infinite alternate; }
  @keyframes nudge { from { transform: translateX(0); } to { transform: translateX(-40px); } }`,
        html: `<svg id="arrow" data-testid="motion-arrow" viewBox="0 0 120 100"><path d="M110 50 L60 5 L60 30 L10 30 L10 70 L60 70 L60 95 Z" fill="#3ad0ff"/></svg>`,
      };
    case 'spinner':
      return {
        style: `#spinner { position: absolute; ${place} box-sizing: border-box; border-radius: 50%;
    border: 8px solid rgba(58, 208, 255, 0.25); border-top-color: #3ad0ff; animation: turn 1s linear infinite; }
  @keyframes turn { to { transform: rotate(360deg); } }`,
        html: `<div id="spinner" data-testid="motion-spinner"></div>`,
      };
    case 'cube':
      return {
        style: `#stage { position: absolute; ${place} perspective: 1200px; display: flex; align-items: center; justify-content: center; }
  #cube { position: relative; width: 400px; height: 400px; transform-style: preserve-3d; }
  #cube div { position: absolute; inset: 0; backface-visibility: hidden; opacity: 0.95; }
  #cube .f1 { background: #ff2020; transform: translateZ(200px); }
  #cube .f2 { background: #ffff20; transform: rotateY(180deg) translateZ(200px); }
  #cube .f3 { background: #20ff20; transform: rotateY(90deg) translateZ(200px); }
  #cube .f4 { background: #20ffff; transform: rotateY(-90deg) translateZ(200px); }
  #cube .f5 { background: #2020ff; transform: rotateX(90deg) translateZ(200px); }
  #cube .f6 { background: #ffffff; transform: rotateX(-90deg) translateZ(200px); }`,
        html: `<div id="stage"><div id="cube" data-testid="motion-cube"><div class="f1"></div><div class="f2"></div><div class="f3"></div><div class="f4"></div><div class="f5"></div><div class="f6"></div></div></div>`,
        script: `const cube = document.getElementById('cube');
onFrame((now) => { cube.style.transform = 'rotateX(' + (-25 + 10 * Math.sin(now / 1500)) + 'deg) rotateY(' + (now / 20) % 360 + 'deg)'; });`,
      };
    case 'carousel':
      return {
        style: `#carousel { position: absolute; ${place} overflow: hidden; border-radius: 24px; }
  #track { display: flex; height: 100%; transition: transform 0.6s ease-in-out; }
  #track div { flex: 0 0 100%; height: 100%; font-size: 80px; display: flex; align-items: center; justify-content: center; }
  #track div:nth-child(odd) { background: #1e90ff; } #track div:nth-child(even) { background: #ff8c1e; }
  ${[0, 1, 2, 3].map((i) => `#track.at${i} { transform: translateX(-${i * 100}%); }`).join('\n  ')}`,
        html: `<div id="carousel" data-testid="motion-carousel"><div id="track" class="at0"><div>一</div><div>二</div><div>三</div><div>四</div></div></div>`,
        script: `const track = document.getElementById('track');
let slide = 0;
setInterval(() => { track.classList.remove('at' + slide); slide = (slide + 1) % 4; track.classList.add('at' + slide); }, 2000);`,
      };
    case 'slide2d':
      return {
        style: `#lane { position: absolute; ${place} }
  #ball { width: 160px; height: 160px; border-radius: 50%; background: #3ad0ff; }`,
        html: `<div id="lane"><div id="ball" data-testid="motion-slide2d"></div></div>`,
        script: `const ball = document.getElementById('ball');
onFrame((now) => { ball.style.transform = 'translateX(' + Math.round(380 + 380 * Math.sin(now / 600)) + 'px)'; });`,
      };
    case 'deck':
      return {
        style: `#deck { position: absolute; inset: 0; }
  #deck section { position: absolute; left: 0; top: 0; width: 960px; height: 540px; box-sizing: border-box; padding: 40px;
    border-radius: 16px; background: #15213a; font-size: 40px; will-change: transform; opacity: 0.9; }
  #deck section h2 { margin: 0 0 16px; font-size: 48px; }
  #arrow { position: absolute; ${place} animation: nudge 0.9s ease-in-out infinite alternate; }
  @keyframes nudge { from { transform: translateX(0); } to { transform: translateX(-40px); } }`,
        html: `<div id="deck">${Array.from({ length: 48 }, (_, i) => {
          const x = 60 + (i % 6) * 150, y = 60 + Math.floor(i / 6) * 200, s = (0.3 + (i % 5) * 0.05).toFixed(2);
          return `<section style="transform: translate(${x}px, ${y}px) scale(${s})"><h2>第 ${i + 1} 页</h2><p>体态评估 · 肩颈 · 足弓</p></section>`;
        }).join('')}</div>
<svg id="arrow" data-testid="motion-deck" viewBox="0 0 120 100"><path d="M110 50 L60 5 L60 30 L10 30 L10 70 L60 70 L60 95 Z" fill="#3ad0ff"/></svg>`,
      };
    case 'mesh':
      return {
        style: `#mesh { position: absolute; ${place} }`,
        html: `<canvas id="mesh" data-testid="motion-mesh" width="${at.width}" height="${at.height}"></canvas>`,
        script: meshScript(),
      };
    default:
      return null;
  }
}

// A 317×317 grid of quads (2 × 316² ≈ 200,000 triangles), rippled, lit from one side, turning.
function meshScript() {
  return `const gl = document.getElementById('mesh').getContext('webgl2') || document.getElementById('mesh').getContext('webgl');
figures.webgl = !gl ? 'none' : (typeof WebGL2RenderingContext !== 'undefined' && gl instanceof WebGL2RenderingContext ? 'webgl2' : 'webgl');
if (gl) {
  const compile = (type, text) => { const s = gl.createShader(type); gl.shaderSource(s, text); gl.compileShader(s); return s; };
  const program = gl.createProgram();
  gl.attachShader(program, compile(gl.VERTEX_SHADER,
    'attribute vec3 p; attribute vec3 n; uniform float t; varying float light;' +
    'void main() { float a = t * 0.6, b = 0.9;' +
    ' mat3 ry = mat3(cos(a), 0.0, -sin(a), 0.0, 1.0, 0.0, sin(a), 0.0, cos(a));' +
    ' mat3 rx = mat3(1.0, 0.0, 0.0, 0.0, cos(b), sin(b), 0.0, -sin(b), cos(b));' +
    ' vec3 q = rx * ry * p; vec3 m = normalize(rx * ry * n);' +
    ' light = 0.25 + 0.75 * max(dot(m, normalize(vec3(0.4, 0.7, 0.6))), 0.0);' +
    ' gl_Position = vec4(q.xy * 0.62, q.z * 0.3, 1.0); }'));
  gl.attachShader(program, compile(gl.FRAGMENT_SHADER,
    'precision mediump float; varying float light; void main() { gl_FragColor = vec4(vec3(0.25, 0.75, 1.0) * light, 1.0); }'));
  gl.linkProgram(program);
  gl.useProgram(program);
  const side = 317;
  const height = (x, z) => 0.08 * Math.sin(6 * x) * Math.cos(5 * z);
  const vertices = new Float32Array(side * side * 6);
  for (let i = 0; i < side; i++) for (let j = 0; j < side; j++) {
    const x = (i / (side - 1)) * 2 - 1, z = (j / (side - 1)) * 2 - 1, y = height(x, z);
    const dx = 0.48 * Math.cos(6 * x) * Math.cos(5 * z), dz = -0.4 * Math.sin(6 * x) * Math.sin(5 * z);
    const l = Math.hypot(dx, 1, dz), k = (i * side + j) * 6;
    vertices.set([x, y, z, -dx / l, 1 / l, -dz / l], k);
  }
  const indices = new Uint32Array((side - 1) * (side - 1) * 6);
  let at = 0;
  for (let i = 0; i < side - 1; i++) for (let j = 0; j < side - 1; j++) {
    const a = i * side + j, b = a + 1, c = a + side, d = c + 1;
    indices.set([a, c, b, b, c, d], at); at += 6;
  }
  gl.getExtension('OES_element_index_uint');
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ARRAY_BUFFER, vertices, gl.STATIC_DRAW);
  gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, indices, gl.STATIC_DRAW);
  for (const [name, offset] of [['p', 0], ['n', 12]]) {
    const where = gl.getAttribLocation(program, name);
    gl.enableVertexAttribArray(where);
    gl.vertexAttribPointer(where, 3, gl.FLOAT, false, 24, offset);
  }
  const time = gl.getUniformLocation(program, 't');
  gl.enable(gl.DEPTH_TEST);
  gl.clearColor(0.04, 0.07, 0.13, 1);
  onFrame((now) => {
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    gl.uniform1f(time, now / 1000);
    gl.drawElements(gl.TRIANGLES, indices.length, gl.UNSIGNED_INT, 0);
  });
}`;
}

// The page of one kind, or null for a kind there is none of.
export function motionPage(kind) {
  if (!Object.hasOwn(MOTION_LAYOUT, kind)) return null;
  const thing = movingThing(kind);
  return `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Nimbra 动画 ${kind}</title>
<style>
  html, body { margin: 0; height: 100%; background: #0b1220; color: #e6edf7; overflow: hidden;
    font-family: "Noto Sans CJK SC", "Noto Sans SC", sans-serif; }
  header { padding: 60px 80px 0; } h1 { font-size: 64px; margin: 0 0 16px; } header p { font-size: 30px; color: #9fb0c8; }
  .card { position: absolute; left: 80px; right: 80px; top: 300px; padding: 24px 40px; border-radius: 24px; background: #15213a; }
  .row { display: flex; justify-content: space-between; font-size: 30px; line-height: 64px; border-bottom: 1px solid #243456; }
  footer { position: absolute; left: 80px; right: 80px; bottom: 80px; display: flex; gap: 40px; }
  button { flex: 1; height: 120px; border: 0; border-radius: 60px; font-size: 40px; color: #fff; background: linear-gradient(90deg, #1e90ff, #3ad0ff); }
  button.ghost { background: #243456; }
  ${thing.style}
</style>
</head>
<body>
${['cube', 'mesh', 'deck'].includes(kind) ? '' : stillScreen()}
${thing.html}
<script>
'use strict';
const figures = { kind: ${JSON.stringify(kind)}, raf: 0, webgl: 'none' };
window.motionFigures = figures;
const drawers = [];
function onFrame(draw) { drawers.push(draw); }
${thing.script ?? ''}
// Only pages that move by script ask for frames: a page of CSS animations asks for none.
let callbacks = 0, since = performance.now();
function frame(now) {
  callbacks += 1;
  for (const draw of drawers) draw(now);
  if (now - since >= 1000) { figures.raf = Math.round((callbacks * 10000) / (now - since)) / 10; callbacks = 0; since = now; }
  requestAnimationFrame(frame);
}
if (drawers.length) requestAnimationFrame(frame);
setInterval(() => { fetch('/motion/figures?' + new URLSearchParams(figures), { cache: 'no-store' }).catch(() => {}); }, 2000);
</script>
</body>
</html>
`;
}

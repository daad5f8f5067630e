// The web app's rendering page (GET /rendering): what a 3D body-scanner web app asks of the
// window's renderer, in fixed places so that a test or a benchmark can read it off the screen.
//
//   top left    a 200 px magenta square turned 50° about its vertical axis under a 500 px
//               perspective: drawn in 3D its near (left) edge is taller than its far edge;
//               drawn flat both edges are 200 px
//   top right   a preserve-3d cube, three faces towards the viewer (red front, green right,
//               blue top); drawn flat only one of them shows
//   below       an 800×800 WebGL canvas cleared to teal, with a spinning cube on it, drawn
//               once per animation frame (?webgl=off leaves the canvas out)
//   bottom      the figures as text
//
// Every 2 s the page reports its figures to GET /rendering/figures?... (answered 204), so they
// land in the request log: raf (animation frame callbacks a second), webgl ("webgl2", "webgl"
// or "none"), frames (WebGL frames drawn a second), width/height of the viewport.

// Where things stand, in CSS pixels from the page's top left corner; tests read them.
export const RENDERING_LAYOUT = Object.freeze({
  box: { x: 40, y: 40, width: 420, height: 360, colour: '#ff00ff' },
  cube: { x: 560, y: 40, width: 420, height: 360, faces: { front: '#ff2020', right: '#20ff20', top: '#2020ff' } },
  webgl: { x: 140, y: 460, width: 800, height: 800, clear: '#00997f' },
});

export function renderingPage({ webgl = true } = {}) {
  const { box, cube, webgl: gl } = RENDERING_LAYOUT;
  return `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Nimbra 渲染检测</title>
<style>
  html, body { margin: 0; height: 100%; background: #0b1220; color: #e6edf7; overflow: hidden;
    font-family: "Noto Sans CJK SC", "Noto Sans SC", sans-serif; }
  .stage { position: absolute; perspective: 500px; display: flex; align-items: center; justify-content: center; }
  #box-stage { left: ${box.x}px; top: ${box.y}px; width: ${box.width}px; height: ${box.height}px; }
  #box { width: 200px; height: 200px; background: ${box.colour}; transform: rotateY(50deg); }
  #cube-stage { left: ${cube.x}px; top: ${cube.y}px; width: ${cube.width}px; height: ${cube.height}px; perspective: 600px; }
  #cube { position: relative; width: 160px; height: 160px; transform-style: preserve-3d;
    transform: rotateX(-30deg) rotateY(-35deg); }
  #cube div { position: absolute; inset: 0; backface-visibility: hidden; }
  #cube .front { background: ${cube.faces.front}; transform: translateZ(80px); }
  #cube .back { background: #ffff20; transform: rotateY(180deg) translateZ(80px); }
  #cube .right { background: ${cube.faces.right}; transform: rotateY(90deg) translateZ(80px); }
  #cube .left { background: #20ffff; transform: rotateY(-90deg) translateZ(80px); }
  #cube .top { background: ${cube.faces.top}; transform: rotateX(90deg) translateZ(80px); }
  #cube .bottom { background: #ffffff; transform: rotateX(-90deg) translateZ(80px); }
  canvas { position: absolute; left: ${gl.x}px; top: ${gl.y}px; width: ${gl.width}px; height: ${gl.height}px; }
  #figures { position: absolute; left: 40px; top: ${gl.y + gl.height + 40}px; font-size: 32px; line-height: 1.6; }
</style>
</head>
<body>
<div class="stage" id="box-stage"><div id="box" data-testid="css3d-box"></div></div>
<div class="stage" id="cube-stage"><div id="cube" data-testid="css3d-cube">
  <div class="front"></div><div class="back"></div><div class="right"></div>
  <div class="left"></div><div class="top"></div><div class="bottom"></div>
</div></div>
${webgl ? `<canvas id="scene" width="${gl.width}" height="${gl.height}" data-testid="webgl-scene"></canvas>` : ''}
<div id="figures" data-testid="rendering-figures">测量中…</div>
<script>
'use strict';
const figures = { raf: 0, webgl: 'none', frames: 0 };
window.renderingFigures = figures;

// A cube of six coloured faces, two triangles each, turned by the time.
function startScene(canvas) {
  const gl = canvas.getContext('webgl2') || canvas.getContext('webgl');
  if (!gl) return null;
  figures.webgl = typeof WebGL2RenderingContext !== 'undefined' && gl instanceof WebGL2RenderingContext ? 'webgl2' : 'webgl';
  const compile = (type, text) => {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, text);
    gl.compileShader(shader);
    return shader;
  };
  const program = gl.createProgram();
  gl.attachShader(program, compile(gl.VERTEX_SHADER,
    'attribute vec3 p; attribute vec3 c; uniform float t; varying vec3 v;' +
    'void main() { float a = t, b = t * 0.7;' +
    ' mat3 ry = mat3(cos(a), 0.0, -sin(a), 0.0, 1.0, 0.0, sin(a), 0.0, cos(a));' +
    ' mat3 rx = mat3(1.0, 0.0, 0.0, 0.0, cos(b), sin(b), 0.0, -sin(b), cos(b));' +
    ' vec3 q = rx * ry * p; v = c; gl_Position = vec4(q.xy * 0.5, q.z * 0.5, 1.0); }'));
  gl.attachShader(program, compile(gl.FRAGMENT_SHADER,
    'precision mediump float; varying vec3 v; void main() { gl_FragColor = vec4(v, 1.0); }'));
  gl.linkProgram(program);
  gl.useProgram(program);
  const faces = [
    [[0, 0, 1], [1, 0.8, 0.2]], [[0, 0, -1], [0.9, 0.3, 0.3]], [[1, 0, 0], [0.3, 0.5, 1]],
    [[-1, 0, 0], [1, 1, 1]], [[0, 1, 0], [0.8, 0.3, 0.9]], [[0, -1, 0], [0.2, 0.2, 0.2]],
  ];
  const data = [];
  for (const [n, colour] of faces) {
    const u = n[0] !== 0 ? [0, 1, 0] : [1, 0, 0];
    const w = [n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]];
    const corner = (s, r) => [0, 1, 2].map((i) => n[i] + s * u[i] + r * w[i]);
    for (const [s, r] of [[-1, -1], [1, -1], [1, 1], [-1, -1], [1, 1], [-1, 1]]) data.push(...corner(s, r), ...colour);
  }
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(data), gl.STATIC_DRAW);
  const attribute = (name, offset) => {
    const at = gl.getAttribLocation(program, name);
    gl.enableVertexAttribArray(at);
    gl.vertexAttribPointer(at, 3, gl.FLOAT, false, 24, offset);
  };
  attribute('p', 0);
  attribute('c', 12);
  const time = gl.getUniformLocation(program, 't');
  gl.enable(gl.DEPTH_TEST);
  gl.clearColor(0, 0.6, 0.5, 1);
  return (now) => {
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    gl.uniform1f(time, now / 1000);
    gl.drawArrays(gl.TRIANGLES, 0, 36);
  };
}

const canvas = document.getElementById('scene');
const draw = canvas ? startScene(canvas) : null;
let callbacks = 0;
let drawn = 0;
let since = performance.now();
function frame(now) {
  callbacks += 1;
  if (draw) {
    draw(now);
    drawn += 1;
  }
  const elapsed = now - since;
  if (elapsed >= 1000) {
    figures.raf = Math.round((callbacks * 10000) / elapsed) / 10;
    figures.frames = Math.round((drawn * 10000) / elapsed) / 10;
    callbacks = 0;
    drawn = 0;
    since = now;
    document.getElementById('figures').textContent =
      'requestAnimationFrame ' + figures.raf + '/s · ' + figures.webgl + ' ' + figures.frames + ' 帧/s';
  }
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);

// Reported from a timer, not from the frames: a page that gets no frames still reports.
setInterval(() => {
  const query = new URLSearchParams({ ...figures, width: innerWidth, height: innerHeight });
  fetch('/rendering/figures?' + query, { cache: 'no-store' }).catch(() => {});
}, 2000);
</script>
</body>
</html>
`;
}

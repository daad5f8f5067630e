// The web app's CSS 3D pages (GET /css3d/<kind>): the rendering page's turned box (a 200 px
// magenta square turned 50° about its vertical axis under a 500 px perspective, in the same
// place), made 3D a different way on each page, beside a counter and a text field whose state
// must outlive a switch of the window's drawing mode.
//
//   sheet      turned by the page's style sheet from its first frame
//   class      flat until the "翻转" button (or turn()) adds a class that turns it
//   animation  turned by a CSS animation that starts 1 s after load and holds its end
//   script     flat for 1 s, then turned by script on every animation frame: swept to 50°
//              over 1 s, then held there, written again each frame
//
// Painted straight, the box is a flat 200 px square; composited, its near edge is taller than
// its far edge.

export const CSS3D_LAYOUT = Object.freeze({
  box: { x: 40, y: 40, width: 420, height: 360, colour: '#ff00ff' },
});

export const CSS3D_KINDS = Object.freeze(['sheet', 'class', 'animation', 'script']);

function turning(kind) {
  switch (kind) {
    case 'sheet':
      return { style: '#stage { perspective: 500px; } #box { transform: rotateY(50deg); }', script: '' };
    case 'class':
      return {
        style: '#stage.turned { perspective: 500px; } #stage.turned #box { transform: rotateY(50deg); }',
        script: `window.turn = () => document.getElementById('stage').classList.add('turned');
document.getElementById('turn').addEventListener('click', () => window.turn());`,
      };
    case 'animation':
      return {
        style: `#stage { perspective: 500px; }
  #box { animation: swing 0.6s ease-out 1s forwards; }
  @keyframes swing { from { transform: rotateY(0deg); } to { transform: rotateY(50deg); } }`,
        script: '',
      };
    case 'script':
      return {
        style: '',
        script: `const box = document.getElementById('box');
const started = performance.now();
function frame(now) {
  const t = now - started;
  if (t >= 1000) box.style.transform = 'perspective(500px) rotateY(' + Math.min(50, (t - 1000) / 20) + 'deg)';
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);`,
      };
    default:
      return null;
  }
}

// The page of one kind, or null for a kind there is none of.
export function css3dPage(kind) {
  if (!CSS3D_KINDS.includes(kind)) return null;
  const { box } = CSS3D_LAYOUT;
  const way = turning(kind);
  return `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Nimbra CSS 3D ${kind}</title>
<style>
  html, body { margin: 0; height: 100%; background: #0b1220; color: #e6edf7; overflow: hidden;
    font-family: "Noto Sans CJK SC", "Noto Sans SC", sans-serif; }
  #stage { position: absolute; left: ${box.x}px; top: ${box.y}px; width: ${box.width}px; height: ${box.height}px;
    display: flex; align-items: center; justify-content: center; }
  #box { width: 200px; height: 200px; background: ${box.colour}; }
  #state { position: absolute; left: 40px; top: 520px; display: flex; flex-direction: column; gap: 32px; font-size: 40px; }
  button, input { font-size: 40px; height: 100px; padding: 0 40px; border-radius: 24px; border: 0; }
  ${way.style}
</style>
</head>
<body>
<div id="stage"><div id="box" data-testid="css3d-box"></div></div>
<div id="state">
  <button id="count" data-testid="counter">已点 <span id="taps">0</span> 次</button>
  <input id="typed" data-testid="typed" type="text" placeholder="姓名">
  <button id="turn" data-testid="turn">翻转</button>
</div>
<script>
'use strict';
let taps = 0;
document.getElementById('count').addEventListener('click', () => {
  taps += 1;
  document.getElementById('taps').textContent = String(taps);
});
window.pageTaps = () => taps;
${way.script}
</script>
</body>
</html>
`;
}

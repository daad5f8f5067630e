// /touch-count: a page that counts every pointer, mouse, touch and key event it is given, as
// window.inputCounts and on screen; the panel's sleep test taps it through a sleeping panel.
export function touchCountPage() {
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>touch count</title>
<style>html,body{margin:0;height:100%;background:#123;color:#fff;font:48px sans-serif}
#counts{padding:40px;white-space:pre}</style></head>
<body><div id="counts">0</div>
<script>
window.inputCounts = {};
const kinds = ['pointerdown', 'pointermove', 'pointerup', 'mousedown', 'mouseup', 'click',
  'touchstart', 'touchend', 'keydown', 'keyup'];
for (const kind of kinds) {
  window.inputCounts[kind] = 0;
  addEventListener(kind, () => {
    window.inputCounts[kind] += 1;
    document.getElementById('counts').textContent = JSON.stringify(window.inputCounts, null, 1);
  }, { capture: true });
}
</script></body></html>`;
}

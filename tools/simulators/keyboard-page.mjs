// The web app's form page (GET /keyboard): fields of every kind a station's operator types
// into, for the on-screen keyboard. Each field's value stands on the page and in
// window.keyboardState; a submitted form counts in keyboardState.submitted (nothing leaves
// the page). The last field sits at the bottom of the first screen, where a keyboard that
// takes the bottom of the window would cover it.

export const KEYBOARD_FIELDS = Object.freeze([
  { id: 'name', label: '姓名', html: '<input id="name" data-testid="name" type="text" autocomplete="off">' },
  { id: 'phone', label: '手机号', html: '<input id="phone" data-testid="phone" type="tel">' },
  { id: 'email', label: '邮箱', html: '<input id="email" data-testid="email" type="email">' },
  { id: 'password', label: '密码', html: '<input id="password" data-testid="password" type="password">' },
  { id: 'age', label: '年龄', html: '<input id="age" data-testid="age" type="text" inputmode="numeric">' },
  { id: 'scanner', label: '扫码', html: '<input id="scanner" data-testid="scanner" type="text" inputmode="none">' },
  { id: 'notes', label: '备注', html: '<textarea id="notes" data-testid="notes" rows="2"></textarea>' },
]);

export function keyboardPage() {
  const rows = KEYBOARD_FIELDS.map(
    (field) => `  <label>${field.label}${field.html}</label>`).join('\n');
  return `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<title>Nimbra 客户信息</title>
<style>
  html, body { margin: 0; background: #f4f6fa; color: #111827;
    font-family: "Noto Sans CJK SC", "Noto Sans SC", sans-serif; }
  form { padding: 24px 40px 0; font-size: 32px; }
  label { display: flex; gap: 24px; align-items: center; margin-bottom: 18px; }
  input, textarea { flex: 1; font-size: 32px; padding: 10px; border: 2px solid #9ca3af; border-radius: 8px; }
  button { font-size: 32px; padding: 12px 32px; }
  #spacer { height: calc(100vh - 1220px); min-height: 40px; }
  #after { height: 600px; }
  #typed { position: fixed; right: 0; top: 0; width: 40px; height: 40px; background: #0f766e; }
</style>
</head>
<body>
<div id="typed" data-testid="typed"></div>
<form id="client" action="javascript:void 0">
${rows}
  <button id="save" data-testid="save" type="submit">保存</button>
  <div id="spacer"></div>
  <label>身高<input id="height" data-testid="height" type="text" inputmode="decimal"></label>
  <div id="after"></div>
</form>
<script>
'use strict';
const state = { values: {}, submitted: 0 };
window.keyboardState = state;
const form = document.getElementById('client');
for (const field of form.querySelectorAll('input, textarea')) {
  state.values[field.id] = field.value;
  field.addEventListener('input', () => {
    state.values[field.id] = field.value;
    document.getElementById('typed').style.background =
      [...field.value].length % 2 ? '#b91c1c' : '#0f766e';
  });
}
form.addEventListener('submit', (event) => { event.preventDefault(); state.submitted += 1; });
</script>
</body>
</html>
`;
}

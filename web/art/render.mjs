// Renders the device illustration and the application icons from their SVG sources with the
// system's Chromium, then recompresses the PNGs with ImageMagick.
//
//   node render.mjs            illustration, icons and the previews
//   node render.mjs --check    render into a temporary folder and compare with the files in the tree
//
// Chromium is Debian's (/usr/bin/chromium, or $CHROMIUM); playwright-core only drives it and never
// fetches a browser of its own.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

const illustration = {
  source: join(here, 'device-illustration.svg'),
  target: 'web/src/assets/device-illustration.png',
  width: 763,
  height: 1200,
};

// The small sizes get their own drawing: at 32 px the full mark's thin lines turn to mush.
const icons = [
  { source: 'icons/src/icon-small.svg', target: 'icons/32x32.png', size: 32 },
  { source: 'icons/src/icon.svg', target: 'icons/128x128.png', size: 128 },
  { source: 'icons/src/icon.svg', target: 'icons/128x128@2x.png', size: 256 },
  { source: 'icons/src/icon.svg', target: 'icons/icon.png', size: 512 },
];
const windowIcon = { source: 'icons/32x32.png', target: 'icons/window-icon.rgba', bytes: 32 * 32 * 4 };

// Page background of the console, so the previews show the art as the boot screen does.
const pageBackground =
  'radial-gradient(118% 62% at 50% -10%, #12335c 0, #091528 46%, #05090f 100%) fixed, #05090f';

function svg_at_size(svgText, width, height) {
  // The sources carry their design size; the root is resized so Chromium rasterises the vectors
  // at the target size instead of scaling a bitmap.
  return svgText.replace(/<svg\b([^>]*)>/, (_tag, attributes) => {
    const resized = attributes
      .replace(/\swidth="[^"]*"/, ` width="${width}"`)
      .replace(/\sheight="[^"]*"/, ` height="${height}"`);
    return `<svg${resized}>`;
  });
}

async function screenshot(browser, html, width, height, path, scale = 1) {
  const page = await browser.newPage({ viewport: { width, height }, deviceScaleFactor: scale });
  try {
    await page.setContent(html, { waitUntil: 'load' });
    await page.screenshot({ path, omitBackground: true, clip: { x: 0, y: 0, width, height }, scale: 'device' });
  } finally {
    await page.close();
  }
}

function bare_page(body) {
  return `<!doctype html><html><head><meta charset="utf-8"><style>
    html, body { margin: 0; padding: 0; background: transparent; overflow: hidden; }
    svg { display: block; }
  </style></head><body>${body}</body></html>`;
}

// Rendered at twice the size and averaged down: smoother edges, and the averaging also evens out
// the dither Chromium puts into gradients, which otherwise costs a third more PNG bytes.
const supersample = 2;

async function render_svg(browser, sourcePath, width, height, outPath) {
  const svgText = readFileSync(sourcePath, 'utf8').replace(/^<\?xml[^>]*\?>\s*/, '');
  await screenshot(browser, bare_page(svg_at_size(svgText, width, height)), width, height, outPath, supersample);
  downscale_and_optimise(outPath, width, height);
}

function downscale_and_optimise(path, width, height) {
  // A box filter averages each 2 x 2 block exactly (ImageMagick weights colour by alpha). Keep
  // 8-bit RGBA, as the page relies on the soft alpha edges; strip metadata and squeeze zlib.
  execFileSync('convert', [
    path,
    '-filter', 'box',
    '-resize', `${width}x${height}!`,
    '-strip',
    '-define', 'png:color-type=6',
    '-define', 'png:bit-depth=8',
    '-define', 'png:compression-level=9',
    '-define', 'png:compression-filter=5',
    '-define', 'png:compression-strategy=1',
    path,
  ]);
}

function png_data_url(path) {
  return `data:image/png;base64,${readFileSync(path).toString('base64')}`;
}

async function render_previews(browser, illustrationPng, outDir) {
  mkdirSync(outDir, { recursive: true });
  const image = png_data_url(illustrationPng);
  // As the boot screen shows it: 38vh high on the portrait kiosk, under the blue glow.
  const boot = `<!doctype html><html><head><style>
    html, body { margin: 0; height: 100%; }
    body { background: ${pageBackground}; display: flex; flex-direction: column; align-items: center; }
    .block { margin-top: auto; width: 100%; display: flex; justify-content: center;
             align-items: flex-end; padding: 2.5rem 0 5vh; box-sizing: border-box; }
    img { height: 38vh; max-width: 62%; object-fit: contain;
          filter: drop-shadow(0 18px 46px rgba(47, 140, 255, .3)); }
  </style></head><body><div class="block">
    <img src="${image}" width="763" height="1200" alt=""></div></body></html>`;
  await screenshot(browser, boot, 1080, 1920, join(outDir, 'preview-on-dark.png'));
  // Full size over the same background, to judge the details.
  const detail = `<!doctype html><html><head><style>
    html, body { margin: 0; height: 100%; }
    body { background: ${pageBackground}; }
    img { display: block; filter: drop-shadow(0 18px 46px rgba(47, 140, 255, .3)); }
  </style></head><body><img src="${image}" width="763" height="1200" alt=""></body></html>`;
  await screenshot(browser, detail, 763, 1200, join(outDir, 'detail-on-dark.png'));
  // The icons side by side at their real sizes, on dark and on light.
  const strip = (background) =>
    `<div style="display:flex;gap:24px;align-items:flex-end;padding:24px;background:${background}">` +
    icons.map((icon) => `<img src="${png_data_url(join(repo, icon.target))}" width="${icon.size / (icon.size > 256 ? 2 : 1)}">`).join('') +
    '</div>';
  await screenshot(
    browser,
    `<!doctype html><html><body style="margin:0">${strip('#05090f')}${strip('#eef1f5')}</body></html>`,
    760, 700, join(outDir, 'icons.png'));
}

function write_window_icon(outRoot) {
  const target = join(outRoot, windowIcon.target);
  execFileSync('convert', [join(outRoot, windowIcon.source), '-depth', '8', `rgba:${target}`]);
  const size = statSync(target).size;
  if (size !== windowIcon.bytes) {
    throw new Error(`${windowIcon.target} is ${size} bytes, expected ${windowIcon.bytes}`);
  }
}

function image_facts(path) {
  return execFileSync('identify', ['-format', '%w %h %[channels] %[type]', path]).toString().trim();
}

async function render_all(outRoot, browser) {
  mkdirSync(join(outRoot, dirname(illustration.target)), { recursive: true });
  mkdirSync(join(outRoot, 'icons'), { recursive: true });
  const illustrationPng = join(outRoot, illustration.target);
  await render_svg(browser, illustration.source, illustration.width, illustration.height, illustrationPng);
  for (const icon of icons) {
    await render_svg(browser, join(repo, icon.source), icon.size, icon.size, join(outRoot, icon.target));
  }
  write_window_icon(outRoot);
  return illustrationPng;
}

function report(outRoot) {
  for (const target of [illustration.target, ...icons.map((icon) => icon.target), windowIcon.target]) {
    const path = join(outRoot, target);
    const facts = target.endsWith('.png') ? `  ${image_facts(path)}` : '';
    console.log(`${target}  ${statSync(path).size} bytes${facts}`);
  }
}

async function main() {
  const check = process.argv.includes('--check');
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
  try {
    if (check) {
      // Renders are compared by pixels, not bytes: zlib output may differ between builds.
      const scratch = mkdtempSync(join(tmpdir(), 'nimbra-art-'));
      try {
        await render_all(scratch, browser);
        let differing = 0;
        for (const target of [illustration.target, ...icons.map((icon) => icon.target)]) {
          // compare exits 1 when the pictures differ; its figure goes to standard error.
          const run = spawnSync('compare', ['-metric', 'AE', join(repo, target), join(scratch, target), 'null:']);
          const metric = run.stderr.toString();
          console.log(`${target}: ${metric.trim()} differing pixels`);
          if (run.status !== 0 || Number(metric) !== 0) differing += 1;
        }
        const rgbaSame = readFileSync(join(repo, windowIcon.target)).equals(readFileSync(join(scratch, windowIcon.target)));
        console.log(`${windowIcon.target}: ${rgbaSame ? 'same' : 'different'} bytes`);
        if (!rgbaSame) differing += 1;
        process.exitCode = differing === 0 ? 0 : 1;
      } finally {
        rmSync(scratch, { recursive: true, force: true });
      }
      return;
    }
    const illustrationPng = await render_all(repo, browser);
    await render_previews(browser, illustrationPng, join(repo, 'artifacts/art'));
    report(repo);
  } finally {
    await browser.close();
  }
}

await main();

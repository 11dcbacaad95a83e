// Opens the play page in headless Chromium and checks that both videos advance.
// Usage: node play_test.js <page URL>; CHROMIUM_PATH names the browser (default: chromium on PATH).
// Prints one JSON line with what it saw; exit status 0 when both advanced, 1 otherwise.
'use strict';
const { chromium } = require('playwright-core');

const pageUrl = process.argv[2];
const executablePath = process.env.CHROMIUM_PATH || 'chromium';
const startTimeoutMs = Number(process.env.PLAY_START_TIMEOUT_MS || 20000);
// How far each video must advance while it is watched.
const advanceSeconds = 1.0;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

(async () => {
  let browser;
  const result = { ok: false };
  try {
    browser = await chromium.launch({
      executablePath,
      headless: true,
      args: [
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
        '--disable-quic',
        '--autoplay-policy=no-user-gesture-required',
      ],
    });
    const page = await browser.newPage();
    page.on('console', (msg) => console.error('page: ' + msg.text()));
    page.on('pageerror', (err) => console.error('page error: ' + err));
    await page.goto(pageUrl);
    const state = () => page.evaluate(() => window.qxPlay);
    const deadline = Date.now() + startTimeoutMs;
    let first = await state();
    while (Date.now() < deadline && !(first.hls.time > 0 && first.mp4.time > 0) && !first.hls.error && !first.mp4.error) {
      await sleep(200);
      first = await state();
    }
    result.first = first;
    if (first.hls.time > 0 && first.mp4.time > 0) {
      await sleep(3000);
      const last = await state();
      result.last = last;
      result.hlsAdvance = last.hls.time - first.hls.time;
      result.mp4Advance = last.mp4.time - first.mp4.time;
      result.ok = result.hlsAdvance >= advanceSeconds && result.mp4Advance >= advanceSeconds;
    }
  } catch (e) {
    result.error = String(e);
  } finally {
    if (browser) {
      await browser.close().catch(() => {});
    }
  }
  console.log(JSON.stringify(result));
  process.exit(result.ok ? 0 : 1);
})();

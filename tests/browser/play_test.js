// Opens the play page in headless Chromium and checks that every video on it advances.
// Usage: node play_test.js <page URL>; CHROMIUM_PATH names the browser (default: chromium on PATH).
// Prints one JSON line with what it saw; exit status 0 when all advanced, 1 otherwise.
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
    const players = (s) => Object.values(s);
    let first = await state();
    while (Date.now() < deadline && !players(first).every((p) => p.time > 0) && !players(first).some((p) => p.error)) {
      await sleep(200);
      first = await state();
    }
    result.first = first;
    if (players(first).length && players(first).every((p) => p.time > 0)) {
      await sleep(3000);
      const last = await state();
      result.last = last;
      result.advance = {};
      for (const name of Object.keys(first)) {
        result.advance[name] = last[name].time - first[name].time;
      }
      result.ok = Object.values(result.advance).every((a) => a >= advanceSeconds);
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

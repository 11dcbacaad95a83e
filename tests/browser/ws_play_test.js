// Opens the WebSocket play page in headless Chromium and checks that both videos advance.
// Usage: node ws_play_test.js <page URL>; CHROMIUM_PATH names the browser (default: chromium on PATH).
// The wss:// player meets the test's certificate, which the browser is told to accept.
// Prints one JSON line with what it saw; exit status 0 when both advanced, 1 otherwise.
'use strict';
const { chromium } = require('playwright-core');

const pageUrl = process.argv[2];
const executablePath = process.env.CHROMIUM_PATH || 'chromium';
const startTimeoutMs = Number(process.env.PLAY_START_TIMEOUT_MS || 30000);
const advanceSeconds = 1.0;
const names = ['ws', 'wss'];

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
        '--ignore-certificate-errors',
        '--autoplay-policy=no-user-gesture-required',
      ],
    });
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    page.on('console', (msg) => console.error('page: ' + msg.text()));
    page.on('pageerror', (err) => console.error('page error: ' + err));
    await page.goto(pageUrl);
    const state = () => page.evaluate(() => window.qxPlay);
    const started = (s) => names.every((n) => s[n].time > 0);
    const failed = (s) => names.some((n) => s[n].error);
    const deadline = Date.now() + startTimeoutMs;
    let first = await state();
    while (Date.now() < deadline && !started(first) && !failed(first)) {
      await sleep(200);
      first = await state();
    }
    result.first = first;
    if (started(first)) {
      await sleep(3000);
      const last = await state();
      result.last = last;
      result.advance = {};
      for (const n of names) {
        result.advance[n] = last[n].time - first[n].time;
      }
      result.ok = names.every((n) => result.advance[n] >= advanceSeconds);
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

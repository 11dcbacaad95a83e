// Plays recorded MP4 files in headless Chromium: each URL in a <video>, from its start and then
// its last seconds up to the "ended" event.
// Usage: node file_test.js <URL>...; CHROMIUM_PATH names the browser (default: chromium on PATH).
// Prints one JSON line per file; exit status 0 when every file played to its end.
'use strict';
const { chromium } = require('playwright-core');

const urls = process.argv.slice(2);
const executablePath = process.env.CHROMIUM_PATH || 'chromium';
const limitMs = Number(process.env.PLAY_FILE_TIMEOUT_MS || 30000);

(async () => {
  let browser;
  let allOk = urls.length > 0;
  try {
    browser = await chromium.launch({
      executablePath,
      headless: true,
      args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
    });
    const page = await browser.newPage();
    page.on('pageerror', (err) => console.error('page error: ' + err));
    for (const url of urls) {
      const result = await page.evaluate(
        ([src, limit]) =>
          new Promise((resolve) => {
            const r = { url: src, ok: false };
            const v = document.createElement('video');
            v.muted = true;
            v.preload = 'auto';
            document.body.appendChild(v);
            const done = () => {
              r.time = v.currentTime;
              v.remove();
              resolve(r);
            };
            const timer = setTimeout(() => {
              r.error = 'time limit';
              done();
            }, limit);
            v.onerror = () => {
              r.error = 'media error ' + (v.error ? v.error.code + ' ' + v.error.message : '');
              clearTimeout(timer);
              done();
            };
            v.onloadedmetadata = async () => {
              r.duration = v.duration;
              r.width = v.videoWidth;
              r.height = v.videoHeight;
              try {
                await v.play();
                // Pictures come from the start...
                await new Promise((ok) => {
                  const check = () => (v.currentTime > 0.5 ? ok() : setTimeout(check, 50));
                  check();
                });
                r.started = true;
                // ...and from the last seconds, up to the end.
                v.currentTime = Math.max(0, v.duration - 2);
              } catch (e) {
                r.error = String(e);
                clearTimeout(timer);
                done();
              }
            };
            v.onended = () => {
              r.ended = true;
              r.ok = !!r.started && r.width > 0;
              clearTimeout(timer);
              done();
            };
            v.src = src;
          }),
        [url, limitMs]);
      console.log(JSON.stringify(result));
      allOk = allOk && result.ok;
    }
  } catch (e) {
    console.log(JSON.stringify({ ok: false, error: String(e) }));
    allOk = false;
  } finally {
    if (browser) {
      await browser.close().catch(() => {});
    }
  }
  process.exit(allOk ? 0 : 1);
})();

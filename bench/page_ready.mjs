// Times the fleet report page in headless Chromium until its table of tills
// is usable: the tills unpacked and the first page of the table drawn
// (html[data-ready=true]), from the start of navigation, the median of a
// few loads, each in a new page.
//
//   node page_ready.mjs URL [loads]
//
// puppeteer-core comes from the folder the page benchmark installs it into
// (NODE_PATH).
import { createRequire } from 'node:module';

const require = createRequire(process.env.NODE_PATH + '/');
const puppeteer = require('puppeteer-core');

const [url, loadsText] = process.argv.slice(2);
const loads = Number(loadsText || 5);
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const times = [];
const drawn = [];
try {
  for (let i = 0; i < loads; i++) {
    const page = await browser.newPage();
    await page.setViewport({ width: 1350, height: 940 });
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: 120000 });
    await page.waitForFunction(() => document.documentElement.dataset.drawn === 'true', { timeout: 120000 });
    drawn.push(await page.evaluate(() => performance.now()));
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', { timeout: 120000, polling: 'mutation' });
    times.push(await page.evaluate(() => performance.now()));
    await page.close();
  }
} finally {
  await browser.close();
}
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
console.log(`first view drawn ${(median(drawn) / 1000).toFixed(2)} s; table usable ${(median(times) / 1000).toFixed(2)} s ` +
  `(median of ${loads} loads)`);

// Runs axe-core over views of the fleet report page in headless Chromium and
// prints each view's violations; exits 1 when any view has one.
//
//   node page_axe.mjs URL VIEW...
//
// VIEW is a state of the page's address fragment ("" is the main view);
// "STATE&detail" opens the detail of the first till the state lists. The
// page lets only its own script run, so axe is added with the page's policy
// bypassed. puppeteer-core and axe-core come from the folder the benchmark
// installs them into (NODE_PATH).
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(process.env.NODE_PATH + '/');
const puppeteer = require('puppeteer-core');
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const [url, ...views] = process.argv.slice(2);
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let violations = 0;
try {
  for (const view of views) {
    const page = await browser.newPage();
    await page.setBypassCSP(true);
    await page.setViewport({ width: 1350, height: 940 });
    const detail = view.endsWith('&detail');
    const state = detail ? view.slice(0, -'&detail'.length) : view;
    await page.goto(url + (state ? '#' + state : ''), { waitUntil: 'load' });
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', { timeout: 120000 });
    if (detail) {
      await page.click('#till-rows a');
      await page.waitForFunction(() => document.getElementById('detail').dataset.loaded === 'true', { timeout: 60000 });
    }
    await page.addScriptTag({ content: axeSource });
    const result = await page.evaluate(async () => {
      const found = await window.axe.run(document, { resultTypes: ['violations'] });
      return found.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length,
        example: v.nodes[0] ? v.nodes[0].target.join(' ') : '' }));
    });
    const name = view ? '#' + view : 'main view';
    if (!result.length) console.log(`axe ${name}: no violation`);
    for (const v of result) {
      console.log(`axe ${name}: ${v.id} (${v.impact}) on ${v.nodes} elements, e.g. ${v.example}`);
    }
    violations += result.length;
    await page.close();
  }
} finally {
  await browser.close();
}
process.exit(violations ? 1 : 0);

// Runs axe-core (WCAG 2.0 to 2.2, levels A and AA) in headless Chromium on
// every page of the directory front at a phone's width (375 px) and a
// desktop's (1280 px), and checks what axe cannot: no horizontal scrolling,
// body text of at least 16 px, and that Tab reaches the search field and
// Enter searches. Prints one line per problem; exits 1 when there is any.
//
// usage: node check.js BASE_URL COMPANY_ID
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const [base, companyId] = process.argv.slice(2);
const pages = [
  ['listing', '/directory'],
  ['listing, page 2, Chinese', '/directory?page=2&lang=zh-Hant'],
  ['search', '/directory?q=limited&sort=visits'],
  ['nothing found', '/directory?q=zzzzqqq'],
  ['company', `/directory/companies/${companyId}`],
  ['company, Chinese', `/directory/companies/${companyId}?lang=zh-Hant`],
  ['insertion form', '/directory/new'],
  ['insertion form, Chinese', '/directory/new?lang=zh-Hant'],
  ['missing page', '/directory/companies/1'],
];
const widths = [375, 1280];

async function main() {
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'firmbook-a11y-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    chromiumSandbox: process.getuid() !== 0, // --no-sandbox only as root
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 });
      for (const [name, address] of pages) {
        const where = `${name} at ${width} px (${address})`;
        await page.goto(base + address, { waitUntil: 'load' });
        await page.addScriptTag({ content: axeSource });
        const result = await page.evaluate(async () => window.axe.run(document, {
          runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] },
        }));
        for (const v of result.violations) {
          problems.push(`${where}: ${v.id} (${v.impact}): ${v.help} - ${v.nodes.map(n => n.target.join(' ')).join(', ')}`);
        }
        const layout = await page.evaluate(() => ({
          scroll: document.documentElement.scrollWidth,
          inner: window.innerWidth,
          font: parseFloat(getComputedStyle(document.body).fontSize),
        }));
        if (layout.scroll > layout.inner) {
          problems.push(`${where}: scrolls sideways (${layout.scroll} px wide in ${layout.inner} px)`);
        }
        if (layout.font < 16) {
          problems.push(`${where}: body text is ${layout.font} px`);
        }
      }
      // A refused submission: its summary and the reasons beside the fields.
      await page.goto(base + '/directory/new', { waitUntil: 'load' });
      await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
      await page.addScriptTag({ content: axeSource });
      const refused = await page.evaluate(async () => window.axe.run(document, {
        runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] },
      }));
      for (const v of refused.violations) {
        problems.push(`refused form at ${width} px: ${v.id} (${v.impact}): ${v.help}`);
      }
      if (!(await page.content()).includes('class="error"')) {
        problems.push(`refused form at ${width} px: no reason beside a field`);
      }
      // The keyboard alone: Tab reaches the search field, Enter searches.
      await page.goto(base + '/directory', { waitUntil: 'load' });
      let reached = false;
      for (let i = 0; i < 10 && !reached; i++) {
        await page.keyboard.press('Tab');
        reached = await page.evaluate(() => document.activeElement && document.activeElement.id === 'q');
      }
      if (!reached) {
        problems.push(`keyboard at ${width} px: Tab does not reach the search field`);
      } else {
        await page.keyboard.type('limited');
        await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
        if (!page.url().includes('q=limited')) {
          problems.push(`keyboard at ${width} px: Enter in the search field does not search (${page.url()})`);
        }
      }
    }
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  for (const p of problems) {
    console.log(p);
  }
  console.log(`a11y-check: ${pages.length} pages and the refused form at ${widths.join(' and ')} px, ${problems.length} problems`);
  process.exit(problems.length === 0 ? 0 : 1);
}

main().catch(e => { console.error(e); process.exit(2); });

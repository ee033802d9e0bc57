// Navigation in the VS Code extension, in code-server driven by headless
// Chromium, against plexac-lsp on a copy of the sample project:
//   1. the Outline lists the functions of src/Main.prw;
//   2. Ctrl+click on the U_PlxVat call in Main.prw opens src/Utils.prx at
//      User Function PlxVat;
//   3. hovering VAT_RATE in Main.prw shows its value 0.17 and
//      include/plexa.ch, where it is defined;
//   4. typing VAT_ in Main.prw offers VAT_RATE.
// The extension adds nothing for this: the server's capabilities are enough.
// Environment: URL (code-server), PROJECT, SHOTS (screenshots of a failure),
// BROWSER_DATA (an empty folder for Chromium's profile).
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const URL = env('URL');
const PROJECT = env('PROJECT');
const SHOTS = env('SHOTS');
const timeout = 60000;

let page;
let step = 'start';
const started = Date.now();

function log(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

async function until(what, fn, arg, ms = timeout) {
  try {
    return await page.waitForFunction(fn, arg, { timeout: ms, polling: 200 });
  } catch (e) {
    throw new Error(`${step}: ${what} did not happen within ${ms / 1000} s`);
  }
}

async function runCommand(title) {
  await page.keyboard.press('F1');
  const input = page.locator('.quick-input-widget input');
  await input.waitFor({ state: 'visible', timeout });
  await input.fill(`>${title}`);
  await page.locator('.quick-input-list .monaco-list-row', { hasText: title }).first()
    .waitFor({ state: 'visible', timeout });
  await page.keyboard.press('Enter');
}

function activeTab() {
  return page.evaluate(() => {
    const tab = document.querySelector('.tabs-container .tab.active');
    return tab ? tab.textContent : '';
  });
}

async function openFile(relative) {
  await page.keyboard.press('F1');
  const input = page.locator('.quick-input-widget input');
  await input.waitFor({ state: 'visible', timeout });
  await input.fill(relative);
  const name = path.basename(relative);
  await page.locator('.quick-input-list .monaco-list-row', { hasText: name }).first()
    .waitFor({ state: 'visible', timeout });
  await page.keyboard.press('Enter');
  await until(`the editor of ${name}`, (n) => {
    const tab = document.querySelector('.tabs-container .tab.active');
    return tab && tab.textContent.includes(n) && document.querySelector('.monaco-editor .view-lines');
  }, name);
}

// The middle of the first occurrence of `text` in the visible editor lines.
async function tokenAt(text) {
  const box = await until(`"${text}" in the editor`, (t) => {
    for (const span of document.querySelectorAll('.monaco-editor .view-lines .view-line span span')) {
      const node = span.firstChild;
      if (!node || node.nodeType !== Node.TEXT_NODE) continue;
      const at = node.textContent.indexOf(t);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(node, at + 1);
      range.setEnd(node, at + t.length - 1);
      const r = range.getBoundingClientRect();
      if (r.width > 0) return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    }
    return null;
  }, text);
  return box.jsonValue();
}

function statusItems() {
  return page.evaluate(() => [...document.querySelectorAll('.statusbar-item')].map((e) => e.innerText));
}

async function main() {
  const context = await chromium.launchPersistentContext(env('BROWSER_DATA'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1400, height: 900 },
  });
  try {
    page = await context.newPage();
    page.setDefaultTimeout(timeout);
    await page.goto(`${URL}?folder=${encodeURIComponent(PROJECT)}`);
    step = 'loading the workbench';
    await page.locator('.monaco-workbench').waitFor({ state: 'visible', timeout: 120000 });
    log('workbench loaded');

    // 1. The Outline of Main.prw.
    step = '1 (Outline)';
    await openFile('src/Main.prw');
    await runCommand('Explorer: Focus on Outline View');
    const outline = await until('PlxMain in the Outline', () => {
      for (const pane of document.querySelectorAll('.pane')) {
        const header = pane.querySelector('.pane-header');
        if (!header || !/outline/i.test(header.innerText)) continue;
        const rows = [...pane.querySelectorAll('.monaco-list-row')].map((r) => r.innerText.trim());
        if (rows.some((r) => r.includes('PlxMain'))) return rows;
      }
      return null;
    });
    log(`Outline of Main.prw: ${JSON.stringify(await outline.jsonValue())}`);

    // 2. Ctrl+click on the U_PlxVat call opens its definition in Utils.prx.
    step = '2 (Ctrl+click)';
    await openFile('src/Main.prw');
    const call = await tokenAt('U_PlxVat');
    await page.mouse.move(call.x, call.y);
    await page.keyboard.down('Control');
    await page.mouse.move(call.x + 1, call.y);
    await page.mouse.click(call.x + 1, call.y);
    await page.keyboard.up('Control');
    await until('the editor of Utils.prx', () => {
      const tab = document.querySelector('.tabs-container .tab.active');
      return tab && tab.textContent.includes('Utils.prx');
    });
    await until('the cursor on User Function PlxVat (Ln 8, Col 15)',
      () => [...document.querySelectorAll('.statusbar-item')].some((e) => /Ln 8, Col 15\b/.test(e.innerText)));
    log(`Ctrl+click opened ${await activeTab()} at ${(await statusItems()).find((s) => s.startsWith('Ln'))}`);

    // 3. Hover on VAT_RATE: its value and the include file that defines it.
    step = '3 (hover)';
    await openFile('src/Main.prw');
    const rate = await tokenAt('VAT_RATE');
    await page.mouse.move(rate.x, rate.y);
    const hover = await until('a hover with 0.17 and include/plexa.ch', () => {
      for (const h of document.querySelectorAll('.monaco-hover')) {
        const text = h.innerText;
        if (text.includes('0.17') && text.includes('include/plexa.ch')) return text;
      }
      return null;
    });
    log(`hover: ${JSON.stringify(await hover.jsonValue())}`);
    await page.keyboard.press('Escape');

    // 4. Completion after VAT_ offers VAT_RATE.
    step = '4 (completion)';
    await page.mouse.click(rate.x, rate.y);
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.keyboard.type('x := VAT_', { delay: 50 });
    let offered;
    try {
      offered = await until('VAT_RATE among the suggestions', () => {
        const widget = document.querySelector('.suggest-widget');
        return widget && widget.innerText.includes('VAT_RATE') ? widget.innerText : null;
      }, undefined, 10000);
    } catch (e) {
      await page.keyboard.press('Control+Space');  // when the suggestions did not open by themselves
      offered = await until('VAT_RATE among the suggestions', () => {
        const widget = document.querySelector('.suggest-widget');
        return widget && widget.innerText.includes('VAT_RATE') ? widget.innerText : null;
      });
    }
    log(`suggestions after VAT_: ${JSON.stringify((await offered.jsonValue()).split('\n').slice(0, 5))}`);
    await page.keyboard.press('Escape');
    log('all steps passed');
  } catch (e) {
    if (page) {
      fs.mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: path.join(SHOTS, `failure-${step.split(' ')[0]}.png`) }).catch(() => {});
    }
    throw e;
  } finally {
    await context.close();
  }
}

main().catch((e) => {
  console.error(`FAIL: ${e.message}`);
  process.exit(1);
});

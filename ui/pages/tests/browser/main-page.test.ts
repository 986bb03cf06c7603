import path from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import {
  commandCalls,
  distFolder,
  launchBrowser,
  openPage,
  screenshotFolder,
  send,
  serveDist,
  settle,
  startSession,
  waitForCalls,
} from './harness';

const FAILED = 'Local inference failed. Check the installed models or reinstall.';
const HALF_OF_MODEL = 59561592; // the first byte count that reads 50 %

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
let page: Page;

beforeAll(async () => {
  server = await serveDist(distFolder());
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

afterEach(async () => {
  // Every page must run under the shell's content security policy.
  expect(await page.evaluate(() => window.fakeBridge.violations)).toEqual([]);
  await page.context().close();
});

function row(id: number, rev: number, text: string, final = false, translation: string | null = null) {
  return { id, rev, text, translation, final };
}

const lane = (source: 'system' | 'mic') => page.locator(`.sources section.${source}`);
const startStop = () => page.locator('nav > button:not(.cc)');

describe('sessions and sources', () => {
  test('Start sends "start", then "source" for the microphone and the computer with consecutive tokens', async () => {
    page = await openPage(browser, server.url);
    const { session, output } = await startSession(page);
    expect(session).toBeGreaterThan(1_700_000_000_000);
    expect(await commandCalls(page)).toEqual([
      { command: 'start', args: { session, output, pair: { from: 'en', to: 'zh' }, cc: false } },
      { command: 'source', args: { session, lane: 1, uid: 'pulse:builtin', token: 1 } },
      { command: 'source', args: { session, lane: 0, uid: 'pulse:speakers', token: 2 } },
    ]);
    await expect.poll(() => startStop().textContent()).toBe('Stop');
    expect(await startStop().getAttribute('class')).toBe('stop');
    expect(await page.locator('nav small.live').textContent()).toBe('Listening');
    expect(await page.locator('.empty').textContent()).toBe('Listening for speech…');

    await page.getByRole('button', { name: 'Stop' }).click();
    await expect.poll(() => startStop().textContent()).toBe('Start');
    expect((await commandCalls(page)).at(-1)).toEqual({ command: 'stop', args: {} });
  });

  test('caption messages become rows: partial dimmed, translation under the line, stale ones dropped', async () => {
    page = await openPage(browser, server.url);
    const { session, output } = await startSession(page);
    const mic = page.locator('article.mic');
    await send(page, output, { session, token: 1, source: 'mic', row: row(1000001, 16000, 'The train to London') });
    await expect.poll(() => mic.getAttribute('aria-busy')).toBe('true');
    expect(await mic.getAttribute('aria-label')).toBe('Microphone');
    expect(await mic.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(96, 94, 87)');
    expect(await page.locator('.empty').count()).toBe(0);

    await send(page, output, {
      session,
      token: 1,
      source: 'mic',
      row: row(1000001, 32000, 'The train to London leaves tomorrow.', true, '去伦敦的火车明天出发。'),
    });
    await expect.poll(() => mic.getAttribute('aria-busy')).toBe('false');
    expect(await mic.locator('p[dir="auto"]').textContent()).toBe('去伦敦的火车明天出发。');
    expect(await mic.evaluate((e) => e.firstChild?.textContent)).toBe('The train to London leaves tomorrow.');

    await send(page, output, { session, token: 2, source: 'system', row: row(2000001, 16000, 'Good morning', true) });
    // Of another session, of a superseded token, and a partial after the final: all ignored.
    await send(page, output, { session: session + 1, token: 2, source: 'system', row: row(2000002, 1, 'other') });
    await send(page, output, { session, token: 1, source: 'system', row: row(1000002, 1, 'stale') });
    await send(page, output, { session, token: 1, source: 'mic', row: row(1000001, 48000, 'late partial') });
    await expect.poll(() => page.locator('article').count()).toBe(2);
    expect(await page.locator('article').evaluateAll((rows) => rows.map((r) => [r.className, r.firstChild?.textContent]))).toEqual([
      ['mic', 'The train to London leaves tomorrow.'],
      ['system', 'Good morning'],
    ]);
    expect(await page.locator('article.system').getAttribute('aria-label')).toBe('Computer audio');

    // Rows of an ended session stay, and so the empty state stays hidden.
    await page.getByRole('button', { name: 'Stop' }).click();
    await expect.poll(() => startStop().textContent()).toBe('Start');
    expect(await page.locator('article').count()).toBe(2);
    expect(await page.locator('.empty').count()).toBe(0);
  });

  test('while "start" is under way the buttons and the picker are disabled, the source selects are not', async () => {
    page = await openPage(browser, server.url);
    await page.evaluate(() => window.fakeBridge.held.push('start'));
    await page.getByRole('button', { name: 'Start' }).click();
    await expect.poll(() => startStop().isDisabled()).toBe(true);
    const disabled = (selector: string) => page.locator(selector).isDisabled();
    expect(await disabled('button.cc')).toBe(true);
    expect(await disabled('select[aria-label="Spoken language"]')).toBe(true);
    expect(await disabled('select[aria-label="Translation"]')).toBe(true);
    expect(await disabled('select[aria-label="Microphone"]')).toBe(false);
    expect(await disabled('select[aria-label="Computer audio"]')).toBe(false);
    // Nothing is requested before "start" has resolved.
    expect((await commandCalls(page)).map((c) => c.command)).toEqual(['start']);

    await settle(page, 'start', null);
    await waitForCalls(page, 'source', 2);
    await expect.poll(() => startStop().isDisabled()).toBe(false);
    expect(await startStop().textContent()).toBe('Stop');
  });

  test('a change of the default output device is sent for the computer lane', async () => {
    page = await openPage(browser, server.url);
    const { session } = await startSession(page);
    await page.evaluate(() => (window.fakeBridge.devices.output = 'pulse:hdmi'));
    let sources = await waitForCalls(page, 'source', 3);
    expect(sources[2].args).toEqual({ session, lane: 0, uid: 'pulse:hdmi', token: 3 });
    await page.evaluate(() => (window.fakeBridge.devices.output = null));
    sources = await waitForCalls(page, 'source', 4);
    expect(sources[3].args).toEqual({ session, lane: 0, uid: null, token: 4 });
    await expect.poll(() => lane('system').locator('aside[role="status"]').textContent()).toBe('Waiting for audio output…');
  });

  test('the feed follows new rows until the user scrolls up more than 40 px', async () => {
    page = await openPage(browser, server.url);
    const { session, output } = await startSession(page);
    const feed = page.locator('.scroll');
    const fromBottom = () => feed.evaluate((e) => e.scrollHeight - e.scrollTop - e.clientHeight);
    // A frame later the page has seen the scroll event of a scroll set now.
    const scrollTo = (top: number) =>
      feed.evaluate(
        (e, y) => new Promise((resolve) => {
          e.scrollTop = y >= 0 ? y : e.scrollHeight - e.clientHeight + y;
          requestAnimationFrame(() => requestAnimationFrame(resolve));
        }),
        top,
      );
    let id = 2000000;
    const addRow = async () => {
      id += 1;
      await send(page, output, { session, token: 2, source: 'system', row: row(id, 1, `Line ${id}`, true) });
      await page.locator(`article:has-text("Line ${id}")`).waitFor();
    };
    for (let n = 0; n < 12; n++) await addRow();
    expect(await feed.evaluate((e) => e.scrollHeight - e.clientHeight)).toBeGreaterThan(200);
    expect(await fromBottom()).toBeLessThan(1);

    await scrollTo(0);
    await addRow();
    expect(await feed.evaluate((e) => e.scrollTop)).toBe(0);

    await scrollTo(-30);
    await addRow();
    expect(await fromBottom()).toBeLessThan(1);
  });

  test('the feed keeps to its newest row when the window is resized, unless the user scrolled up', async () => {
    page = await openPage(browser, server.url);
    const { session, output } = await startSession(page);
    const feed = page.locator('.scroll');
    const fromBottom = () => feed.evaluate((e) => e.scrollHeight - e.scrollTop - e.clientHeight);
    const frames = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    for (let n = 1; n <= 14; n++) {
      const text = `Line ${n}: the quarterly review shows that sales grew in every region this year`;
      await send(page, output, { session, token: n % 2 ? 2 : 1, source: n % 2 ? 'system' : 'mic', row: row(n % 2 ? 2000000 + n : 1000000 + n, 1, text, true, '今年每个地区的销售额都有所增长。') });
    }
    await page.locator('article:has-text("Line 14:")').waitFor();
    await frames();
    expect(await fromBottom()).toBeLessThan(1);

    // Narrower rows wrap onto more lines; a lower window shows fewer of them.
    for (const [width, height] of [[650, 600], [940, 420], [800, 700], [940, 600]]) {
      await page.setViewportSize({ width, height });
      await frames();
      expect(await fromBottom(), `${width}x${height}`).toBeLessThan(1);
    }
    expect(await page.locator('article').count()).toBe(14);

    await feed.evaluate((e) => (e.scrollTop = 0));
    await frames();
    await page.setViewportSize({ width: 650, height: 500 });
    await frames();
    expect(await feed.evaluate((e) => e.scrollTop)).toBe(0);
  });

  test('failure statuses of both lanes with token 0 make the page idle without a "stop"', async () => {
    page = await openPage(browser, server.url);
    const { session, output } = await startSession(page);
    await send(page, output, { session, token: 0, source: 'system', status: FAILED });
    expect(await startStop().textContent()).toBe('Stop');
    await send(page, output, { session, token: 0, source: 'mic', status: FAILED });
    await expect.poll(() => startStop().textContent()).toBe('Start');
    expect(await page.locator('nav small').textContent()).toBe('Ready');
    expect(await page.locator('aside[role="status"]').allTextContents()).toEqual([FAILED, FAILED]);
    expect(await page.locator('.empty').count()).toBe(0);
    expect((await commandCalls(page)).map((c) => c.command)).not.toContain('stop');
  });

  test('failure statuses that arrive after "start" rendered but before its effects ran stay, and no "source" is sent', async () => {
    page = await openPage(browser, server.url);
    await page.evaluate(() => window.fakeBridge.held.push('start'));
    await page.getByRole('button', { name: 'Start' }).click();
    await waitForCalls(page, 'start', 1);
    await page.evaluate((failed) => {
      const fake = window.fakeBridge;
      const start = fake.calls.find((c) => c.command === 'start')!;
      const { session, output } = start.args as { session: number; output: string };
      const button = document.querySelector('nav > button:not(.cc)')!;
      // The render that shows "Stop" is on screen; its effects run in a later task.
      const observer = new MutationObserver(() => {
        if (button.textContent !== 'Stop') return;
        observer.disconnect();
        fake.send(output, { session, token: 0, source: 'system', status: failed });
        fake.send(output, { session, token: 0, source: 'mic', status: failed });
      });
      observer.observe(button, { childList: true, characterData: true, subtree: true });
      fake.settle('start', null);
    }, FAILED);
    await expect.poll(() => startStop().textContent()).toBe('Start');
    await page.waitForTimeout(300);
    expect(await page.locator('aside[role="status"]').allTextContents()).toEqual([FAILED, FAILED]);
    expect(await page.locator('nav small').textContent()).toBe('Ready');
    expect((await commandCalls(page)).map((c) => c.command)).toEqual(['start']);
  });

  test('a rejected "start" shows its error in the computer-audio lane and stays idle', async () => {
    page = await openPage(browser, server.url);
    await page.evaluate(() => (window.fakeBridge.failing.start = 'Speech model missing'));
    await page.getByRole('button', { name: 'Start' }).click();
    await expect.poll(() => lane('system').locator('aside[role="status"]').textContent()).toBe('Speech model missing');
    expect(await startStop().textContent()).toBe('Start');
    expect(await page.locator('.empty').count()).toBe(0);
    expect((await commandCalls(page)).map((c) => c.command)).toEqual(['start']);
  });

  test('unplugging the chosen microphone shows "Disconnected" and sends it with uid null until it returns', async () => {
    page = await openPage(browser, server.url);
    await page.selectOption('select[aria-label="Microphone"]', 'pulse:headset');
    const { session } = await startSession(page);
    expect((await commandCalls(page))[1].args).toEqual({ session, lane: 1, uid: 'pulse:headset', token: 1 });

    await page.evaluate(() => window.fakeBridge.devices.inputs.pop());
    let sources = await waitForCalls(page, 'source', 3);
    expect(sources[2].args).toEqual({ session, lane: 1, uid: null, token: 3 });
    expect(await lane('mic').locator('.selected').textContent()).toBe('Disconnected ▾');
    expect(await lane('mic').locator('aside[role="status"]').textContent()).toBe('Waiting for microphone…');

    await page.evaluate(() =>
      window.fakeBridge.devices.inputs.push({ name: 'USB Headset', primary: false, uid: 'pulse:headset' }),
    );
    sources = await waitForCalls(page, 'source', 4);
    expect(sources[3].args).toEqual({ session, lane: 1, uid: 'pulse:headset', token: 4 });
    await expect.poll(() => lane('mic').locator('aside').count()).toBe(0);
    expect(await lane('mic').locator('.selected').textContent()).toBe('USB Headset ▾');
  });

  test('with both sources off the Start button is disabled and the feed reads "Off"', async () => {
    page = await openPage(browser, server.url);
    await page.selectOption('select[aria-label="Computer audio"]', 'off');
    expect(await startStop().isDisabled()).toBe(false);
    await page.selectOption('select[aria-label="Microphone"]', 'off');
    expect(await startStop().isDisabled()).toBe(true);
    expect(await page.locator('.empty').textContent()).toBe('Off');
    expect(await lane('system').locator('.selected').textContent()).toBe('Off ▾');
  });

  test('"CC" toggles its pressed state and, while running, sends "overlay"', async () => {
    page = await openPage(browser, server.url);
    const cc = page.getByRole('button', { name: 'Show floating captions' });
    await cc.click();
    expect(await cc.getAttribute('aria-pressed')).toBe('true');
    const { session } = await startSession(page);
    expect((await commandCalls(page))[0].args).toMatchObject({ session, cc: true });
    await cc.click();
    await expect.poll(async () => (await commandCalls(page)).at(-1)).toEqual({ command: 'overlay', args: { enabled: false } });
    expect(await cc.getAttribute('aria-pressed')).toBe('false');
  });
});

describe('language picker and model download', () => {
  async function chooseChineseToEnglish() {
    await page.selectOption('select[aria-label="Spoken language"]', 'zh');
    await page.selectOption('select[aria-label="Translation"]', 'en');
    await waitForCalls(page, 'installed', 1);
  }

  const dialog = () => page.locator('dialog');
  // The label's own text, without the options of the select that lies over it.
  const labelText = (index: number) =>
    page
      .locator('.language')
      .nth(index)
      .evaluate((label) => [...label.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join(''));

  test('an installed model takes Chinese to English without a dialog and tells the running session', async () => {
    page = await openPage(browser, server.url);
    const { session } = await startSession(page);
    await page.evaluate(() => window.fakeBridge.held.push('installed'));
    await chooseChineseToEnglish();
    // Both selects wait for the check.
    await expect.poll(() => page.locator('.language select:disabled').count()).toBe(2);
    await settle(page, 'installed', true);
    await expect.poll(() => labelText(1)).toBe('English ▾');
    expect(await dialog().isVisible()).toBe(false);
    expect((await commandCalls(page)).slice(-3)).toEqual([
      { command: 'languages', args: { session, pair: { from: 'zh', to: null } } },
      { command: 'installed', args: {} },
      { command: 'languages', args: { session, pair: { from: 'zh', to: 'en' } } },
    ]);
  });

  test('a missing model opens the dialog; Escape during the download cancels it instead of closing', async () => {
    page = await openPage(browser, server.url);
    await page.evaluate(() => (window.fakeBridge.installed = false));
    await chooseChineseToEnglish();
    await dialog().waitFor({ state: 'visible' });
    expect(await labelText(1)).toBe('Off ▾');
    expect(await page.getByRole('dialog', { name: 'Download Chinese → English?' }).isVisible()).toBe(true);
    expect(await dialog().locator('p').textContent()).toBe(
      'This translation model needs 119 MB. Download it once to use it offline on this computer.',
    );

    await page.getByRole('button', { name: 'Download' }).click();
    const [download] = await waitForCalls(page, 'download', 1);
    await send(page, download.args.progress as string, HALF_OF_MODEL - 1);
    await expect.poll(() => dialog().locator('[role="status"]').textContent()).toBe(' 49%');
    await send(page, download.args.progress as string, HALF_OF_MODEL);
    await expect.poll(() => dialog().locator('progress').getAttribute('value')).toBe('50');
    await page.screenshot({ path: path.join(screenshotFolder(), 'download-940x600.png') });
    expect(await page.getByRole('button', { name: 'Download' }).isDisabled()).toBe(true);

    // A second Escape, too, must not hide the dialog while the download is still ending.
    await page.keyboard.press('Escape');
    await waitForCalls(page, 'cancel_download', 1);
    await page.keyboard.press('Escape');
    await waitForCalls(page, 'cancel_download', 2);
    expect(await dialog().isVisible()).toBe(true);

    await settle(page, 'download', null, 'Cancelled');
    await dialog().waitFor({ state: 'hidden' });
    expect(await labelText(1)).toBe('Off ▾');
    expect(await dialog().locator('[role="alert"]').count()).toBe(0);
  });

  test('a failed download offers "Retry"; a successful one takes the pair and closes', async () => {
    page = await openPage(browser, server.url);
    await page.evaluate(() => (window.fakeBridge.installed = false));
    await chooseChineseToEnglish();
    await page.getByRole('button', { name: 'Download' }).click();
    await waitForCalls(page, 'download', 1);
    await settle(page, 'download', null, 'Could not download or verify tokenizer.json');
    await expect.poll(() => dialog().locator('[role="alert"]').textContent()).toBe(
      'Could not download or verify tokenizer.json',
    );
    expect(await dialog().locator('[role="status"]').count()).toBe(0);

    await page.getByRole('button', { name: 'Retry' }).click();
    await waitForCalls(page, 'download', 2);
    await settle(page, 'download', null);
    await dialog().waitFor({ state: 'hidden' });
    expect(await labelText(1)).toBe('English ▾');
  });

  test('Escape closes the dialog while no download runs; a failed check opens it with the error', async () => {
    page = await openPage(browser, server.url);
    await page.evaluate(() => (window.fakeBridge.failing.installed = 'Permission denied'));
    await chooseChineseToEnglish();
    await expect.poll(() => dialog().locator('[role="alert"]').textContent()).toBe('Permission denied');
    expect(await page.getByRole('button', { name: 'Retry' }).isEnabled()).toBe(true);
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'hidden' });
    expect((await commandCalls(page)).map((c) => c.command)).not.toContain('cancel_download');
  });

  test('English offers only 简体中文 and Off, and changing the spoken language turns translation off', async () => {
    page = await openPage(browser, server.url);
    const translation = page.locator('select[aria-label="Translation"] option');
    expect(await translation.evaluateAll((options) => options.map((o) => [(o as HTMLOptionElement).value, o.textContent]))).toEqual([
      ['zh', '简体中文'],
      ['', 'Off'],
    ]);
    await page.selectOption('select[aria-label="Spoken language"]', 'zh');
    expect(await labelText(1)).toBe('Off ▾');
    expect(await labelText(0)).toBe('简体中文 ▾');
    expect((await commandCalls(page)).length).toBe(0);
  });
});

describe('layout', () => {
  async function showCaptions() {
    const { session, output } = await startSession(page);
    await send(page, output, { session, token: 2, source: 'system', row: row(2000001, 1, 'Welcome to the quarterly review. Sales grew in every region this year.', true, '欢迎参加季度回顾。今年每个地区的销售额都有所增长。') });
    await send(page, output, { session, token: 1, source: 'mic', row: row(1000001, 1, 'Could you share the slides after the meeting?', true, '会后你能分享一下幻灯片吗？') });
    await send(page, output, { session, token: 2, source: 'system', row: row(2000002, 1, 'Of course, I will send them') });
    await page.locator('article').nth(2).waitFor();
  }

  test.each([
    [940, 'main-940x600.png', 'flex', '13px'],
    [700, 'main-700x600.png', 'none', '0px'],
    [650, 'main-650x600.png', 'none', '0px'],
  ])('at %i px wide', async (width, file, logoDisplay, statusSize) => {
    page = await openPage(browser, server.url, width, 600);
    await showCaptions();
    expect(await page.locator('.logo').evaluate((e) => getComputedStyle(e).display)).toBe(logoDisplay);
    expect(await page.locator('nav small').evaluate((e) => getComputedStyle(e).fontSize)).toBe(statusSize);
    // Nothing in the navigation bar may spill out of the window.
    const overflow = await page.locator('nav').evaluate((nav) => nav.scrollWidth - nav.clientWidth);
    expect(overflow).toBeLessThanOrEqual(0);
    await page.screenshot({ path: path.join(screenshotFolder(), file) });
  });
});

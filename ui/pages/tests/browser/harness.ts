// Runs the built pages in Debian's Chromium against a scripted stand-in for the shell's bridge.
import fs from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';

// The shell's policy for the pages, less the command channel that the stand-in does not need.
const CONTENT_SECURITY_POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'";
const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
};

export interface DeviceList {
  inputs: { name: string; primary: boolean; uid: string }[];
  output: string | null;
}

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

// Lives in the page; the tests drive it through page.evaluate.
export interface FakeBridge {
  calls: (Call & { settle?: (value: unknown, error?: string) => void })[];
  devices: DeviceList;
  installed: boolean;
  // Commands whose calls stay pending until the test settles them.
  held: string[];
  // Commands that fail with the given text.
  failing: Record<string, string>;
  violations: string[];
  send(ref: string, message: unknown): void;
  settle(command: string, value: unknown, error?: string): void;
}

declare global {
  interface Window {
    fakeBridge: FakeBridge;
  }
}

export const DEVICES: DeviceList = {
  inputs: [
    { name: 'Built-in Microphone', primary: true, uid: 'pulse:builtin' },
    { name: 'USB Headset', primary: false, uid: 'pulse:headset' },
  ],
  output: 'pulse:speakers',
};

function installFakeBridge(devices: DeviceList) {
  const handlers = new Map<string, (message: unknown) => void>();
  const fake: FakeBridge = {
    calls: [],
    devices,
    installed: true,
    held: ['download'],
    failing: {},
    violations: [],
    send(ref, message) {
      // The shell delivers each message as freshly parsed JSON.
      handlers.get(ref)!(JSON.parse(JSON.stringify(message)));
    },
    settle(command, value, error) {
      const call = fake.calls.findLast((c) => c.command === command && c.settle);
      const settle = call!.settle!;
      delete call!.settle;
      settle(value, error);
    },
  };
  window.fakeBridge = fake;
  document.addEventListener('securitypolicyviolation', (event) =>
    fake.violations.push(`${event.violatedDirective} ${event.blockedURI}`),
  );
  window.pendrel = {
    invoke(command, args = {}) {
      return new Promise((resolve, reject) => {
        const call: FakeBridge['calls'][number] = { command, args };
        fake.calls.push(call);
        const settle = (value: unknown, error?: string) =>
          error === undefined ? resolve(value) : reject(new Error(error));
        if (fake.held.includes(command)) call.settle = settle;
        else if (command in fake.failing) settle(null, fake.failing[command]);
        else if (command === 'inputs') settle(JSON.stringify(fake.devices));
        else if (command === 'installed') settle(fake.installed);
        else settle(null);
      });
    },
    channel(onMessage) {
      const ref = `channel-${handlers.size + 1}`;
      handlers.set(ref, onMessage);
      return ref;
    },
  };
}

export function findChromium(): string {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error('chromium not found on PATH');
}

export function launchBrowser(): Promise<Browser> {
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

export function distFolder(): string {
  const dist = process.env.PENDREL_PAGES_DIST;
  if (!dist || !fs.existsSync(path.join(dist, 'index.html'))) {
    throw new Error('PENDREL_PAGES_DIST must name the built pages (build the target pendrel_pages)');
  }
  return dist;
}

export function screenshotFolder(): string {
  const folder = process.env.PENDREL_SCREENSHOTS ?? path.join(distFolder(), '..', 'screenshots');
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

// Serves the built folder on loopback with the policy on the HTML pages, as the shell does.
export async function serveDist(dist: string): Promise<{ url: string; close: () => Promise<void> }> {
  const server = http.createServer((request, response) => {
    const name = new URL(request.url ?? '/', 'http://localhost').pathname;
    const file = path.join(dist, name === '/' ? 'index.html' : name);
    if (!file.startsWith(dist + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404).end();
      return;
    }
    const extension = path.extname(file);
    const headers: Record<string, string> = { 'Content-Type': CONTENT_TYPES[extension] ?? 'application/octet-stream' };
    if (extension === '.html') headers['Content-Security-Policy'] = CONTENT_SECURITY_POLICY;
    response.writeHead(200, headers).end(fs.readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export async function openPage(browser: Browser, url: string, width = 940, height = 600): Promise<Page> {
  const context = await browser.newContext({ viewport: { width, height } });
  await context.addInitScript(installFakeBridge, DEVICES);
  const page = await context.newPage();
  await page.goto(url);
  // The first poll has filled the microphone list.
  await page.locator('select[aria-label="Microphone"] option[value="pulse:headset"]').waitFor({ state: 'attached' });
  return page;
}

// Every call but the once-a-second "inputs" poll, in calling order.
export function commandCalls(page: Page): Promise<Call[]> {
  return page.evaluate(() =>
    window.fakeBridge.calls.filter((c) => c.command !== 'inputs').map(({ command, args }) => ({ command, args })),
  );
}

export async function waitForCalls(page: Page, command: string, count: number): Promise<Call[]> {
  await page.waitForFunction(
    ([name, n]) => window.fakeBridge.calls.filter((c) => c.command === name).length >= n,
    [command, count] as const,
  );
  return (await commandCalls(page)).filter((c) => c.command === command);
}

export function send(page: Page, ref: string, message: unknown): Promise<void> {
  return page.evaluate(([r, m]) => window.fakeBridge.send(r, m), [ref, message] as const);
}

export function settle(page: Page, command: string, value: unknown, error?: string): Promise<void> {
  return page.evaluate(([c, v, e]) => window.fakeBridge.settle(c, v, e), [command, value, error] as const);
}

// Presses Start and waits for the two "source" requests that follow a resolved "start".
export async function startSession(page: Page): Promise<{ session: number; output: string }> {
  const before = (await commandCalls(page)).filter((c) => c.command === 'source').length;
  await page.getByRole('button', { name: 'Start' }).click();
  await waitForCalls(page, 'source', before + 2);
  const start = (await commandCalls(page)).findLast((c) => c.command === 'start')!;
  return { session: start.args.session as number, output: start.args.output as string };
}

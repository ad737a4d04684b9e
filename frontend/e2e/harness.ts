// Drives Debian's Chromium against the built files in ../dist. The files are
// served through page.route (no server, no network) with the real policy
// header on pages, and the mocked shell bridge is installed before any page
// script runs.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import type { MockFixtures } from '../src/testing/mockBridge';

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = join(here, '..', '..', 'dist');
export const ORIGIN = 'http://vellmora.localhost';

const FALLBACK_CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost; script-src 'self'; object-src 'none'; frame-src 'none'";

/** The policy the shell sends with pages, read from the application configuration. */
export function pagePolicy(): string {
  const config = join(here, '..', '..', 'context', 'config.json');
  if (existsSync(config)) {
    const csp = JSON.parse(readFileSync(config, 'utf8'))?.app?.security?.csp;
    if (typeof csp === 'string' && csp !== '') return csp;
  }
  return FALLBACK_CSP;
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
    ],
  });
}

let bridgeSource: string | undefined;

/** The mocked bridge as a plain script for the browser. */
export function mockBridgeScript(fixtures: MockFixtures, install: boolean): string {
  if (!bridgeSource) {
    const source = readFileSync(join(here, '..', 'src', 'testing', 'mockBridge.ts'), 'utf8');
    const js = ts.transpileModule(source, {
      compilerOptions: { target: ts.ScriptTarget.ES2020, module: ts.ModuleKind.ESNext },
    }).outputText;
    bridgeSource = js.replace(/^export\s+/gm, '').replace(/^import\s.*$/gm, '');
  }
  return `(() => {
${bridgeSource}
const bridge = createMockBridge(${JSON.stringify(fixtures)});
Object.defineProperty(window, '__mock', { value: bridge, configurable: true });
${install ? 'bridge.install(window);' : ''}
})();`;
}

export interface Problems {
  console: string[];
  pageErrors: string[];
  violations: string[];
  requests: string[];
}

export interface AppOptions {
  /** Fixtures of the mocked bridge; without them the page runs as a preview. */
  fixtures?: MockFixtures;
  /** Install Playwright's fake clock before the page loads. */
  clock?: boolean;
  colorScheme?: 'light' | 'dark';
  viewport?: { width: number; height: number };
  /** An existing context (to keep local storage across pages). */
  context?: BrowserContext;
}

export interface OpenedApp {
  page: Page;
  context: BrowserContext;
  problems: Problems;
}

/** Opens the built page in a fresh context (or the given one). */
export async function openApp(browser: Browser, options: AppOptions = {}): Promise<OpenedApp> {
  const context =
    options.context ??
    (await browser.newContext({
      viewport: options.viewport ?? { width: 1180, height: 780 },
      colorScheme: options.colorScheme ?? 'light',
      locale: 'zh-CN',
      timezoneId: 'Asia/Shanghai',
      serviceWorkers: 'block',
    }));
  const page = await context.newPage();
  const problems: Problems = { console: [], pageErrors: [], violations: [], requests: [] };
  const policy = pagePolicy();

  await page.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      problems.requests.push(url.href);
      return route.abort();
    }
    let path = decodeURIComponent(url.pathname);
    if (path === '/' || path === '') path = '/index.html';
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file)) file = join(DIST, 'index.html');
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'content-type': type };
    if (file.endsWith('.html')) headers['content-security-policy'] = policy;
    return route.fulfill({ status: 200, headers, body: readFileSync(file) });
  });

  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') problems.console.push(`${message.type()}: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.pageErrors.push(String(error)));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      const list = ((window as unknown as { __violations?: string[] }).__violations ??= []);
      list.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  if (options.fixtures) await page.addInitScript({ content: mockBridgeScript(options.fixtures, true) });
  if (options.clock) await page.clock.install();
  await page.goto(`${ORIGIN}/`);
  return { page, context, problems };
}

/** Collects the policy violations the page saw, into `problems`. */
export async function collectViolations(opened: OpenedApp): Promise<Problems> {
  const list = await opened.page.evaluate(() => (window as unknown as { __violations?: string[] }).__violations ?? []);
  opened.problems.violations.push(...list);
  return opened.problems;
}

/** Types for page.evaluate callbacks that use the mock. */
export type MockWindow = Window & { __mock: import('../src/testing/mockBridge').MockBridge };

/** Runs `fn` on the page's mocked bridge (it is sent as source text, so it must not close over anything). */
export const mock = <T,>(page: Page, fn: (m: MockWindow['__mock']) => T) =>
  page.evaluate(`(${fn.toString()})(window.__mock)`) as Promise<T>;

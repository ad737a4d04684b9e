// Screenshots of the home page for a person to look at; runs only when
// VELLMORA_SHOTS names a folder (they are never committed).
import { afterAll, beforeAll, describe, it } from 'vitest';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { launchBrowser, openApp } from './harness';
import { connectedFixtures, signedInFixtures, signedOutFixtures } from '../src/testing/fixtures';
import type { MockFixtures } from '../src/testing/mockBridge';

const folder = process.env.VELLMORA_SHOTS ?? '';
let browser: Browser;

describe.skipIf(folder === '')('screenshots', () => {
  beforeAll(async () => {
    mkdirSync(folder, { recursive: true });
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });

  const cases: Array<[string, () => MockFixtures]> = [
    ['signed-out', signedOutFixtures],
    ['signed-in', signedInFixtures],
    ['connected', connectedFixtures],
  ];
  for (const theme of ['light', 'dark'] as const) {
    for (const [name, fixtures] of cases) {
      it(`${name} ${theme}`, async () => {
        const app = await openApp(browser, { fixtures: fixtures() });
        await app.page.evaluate((t) => localStorage.setItem('vellmora-theme', t), theme);
        await app.page.reload();
        await app.page.waitForTimeout(1200);
        await app.page.screenshot({ path: join(folder, `${name}-${theme}.png`) });
        await app.context.close();
        const tall = await openApp(browser, { fixtures: fixtures(), viewport: { width: 1180, height: 1240 } });
        await tall.page.evaluate((t) => localStorage.setItem('vellmora-theme', t), theme);
        await tall.page.reload();
        await tall.page.waitForTimeout(1200);
        await tall.page.screenshot({ path: join(folder, `${name}-${theme}-tall.png`) });
        await tall.context.close();
      });
    }
  }
});

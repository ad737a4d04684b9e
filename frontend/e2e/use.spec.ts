// The page used round after round, by its own buttons, as a person uses it:
// disconnect, connect, a node pick, the three routing modes and a delay
// test. After the first rounds (which make what the page keeps for good),
// further rounds leave nothing behind: no detached elements held, no
// listeners added, no script objects that grow with the rounds.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, CDPSession, Page } from 'playwright-core';
import { collectViolations, launchBrowser, openApp } from './harness';
import { connectedFixtures } from '../src/testing/fixtures';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

/** One round, pressing the page's buttons and waiting for what each shows. */
function round(page: Page): Promise<void> {
  return page.evaluate(async () => {
    const q = (s: string) => document.querySelector<HTMLElement>(s);
    const all = (s: string) => [...document.querySelectorAll<HTMLElement>(s)];
    const on = (el: HTMLElement | null | undefined): el is HTMLElement => !!el && el.getAttribute('aria-disabled') !== 'true';
    const waitFor = async <T,>(what: string, probe: () => T | null | false): Promise<T> => {
      const end = Date.now() + 20000;
      while (Date.now() < end) {
        const value = probe();
        if (value) return value;
        await new Promise((r) => setTimeout(r, 20));
      }
      throw new Error('gave up waiting for ' + what);
    };
    const press = async (what: string, find: () => HTMLElement | null | undefined) =>
      (await waitFor(what, () => { const e = find(); return on(e) ? e : null; })).click();
    const connect = () => q('.connect-button');
    const idle = () => on(connect()) && !q('.node-item.pending') && !q('.routing-saving');
    const isOn = () => connect()!.classList.contains('is-on');
    await press('the disconnect button', connect);
    await waitFor('the disconnected page', () => idle() && !isOn());
    await press('the connect button', connect);
    await waitFor('the connected page', () => idle() && isOn());
    const items = await waitFor('the node list', () => { const l = all('.node-item'); return l.length > 1 && l.every(on) ? l : null; });
    const next = items[(items.findIndex((e) => e.classList.contains('selected')) + 1) % items.length];
    const name = next.getAttribute('aria-label');
    next.click();
    await waitFor('the picked node', () => idle() && all('.node-item').some((e) => e.getAttribute('aria-label') === name && e.classList.contains('selected')));
    const modes = () => all('.mode-buttons .mode-button');
    for (const index of [1, 2, 0]) {
      await press('a routing mode', () => modes()[index]);
      await waitFor('the chosen mode', () => idle() && on(modes()[index]) && modes()[index].getAttribute('aria-pressed') === 'true');
    }
    const test = () => all('.node-actions .button')[1];
    await press('the delay test button', test);
    await waitFor('the delay test to begin', () => !on(test()));
    await waitFor('the end of the delay test', () => on(test()));
  });
}

interface Held {
  nodes: number;
  listeners: number;
  objects: number;
}

/**
 * What the page holds after a full collection: its nodes (detached ones
 * too), its event listeners and its live script objects. The mocked bridge's
 * call log is emptied first: it keeps every call, which is the double's, not
 * the page's.
 */
async function held(page: Page, cdp: CDPSession): Promise<Held> {
  await page.evaluate(() => {
    (window as unknown as { __mock: { calls: unknown[] } }).__mock.calls.length = 0;
  });
  await cdp.send('HeapProfiler.collectGarbage');
  const counters = await cdp.send('Memory.getDOMCounters');
  const proto = await cdp.send('Runtime.evaluate', { expression: 'Object.prototype', objectGroup: 'held' });
  const found = await cdp.send('Runtime.queryObjects', { prototypeObjectId: proto.result.objectId!, objectGroup: 'held' });
  const count = await cdp.send('Runtime.callFunctionOn', {
    objectId: found.objects.objectId!,
    functionDeclaration: 'function () { return this.length; }',
    returnByValue: true,
  });
  // The list of objects holds them all: let it go before the next count.
  await cdp.send('Runtime.releaseObjectGroup', { objectGroup: 'held' });
  return { nodes: counters.nodes, listeners: counters.jsEventListeners, objects: count.result.value as number };
}

describe('the page used round after round', () => {
  it('holds after twenty more rounds what it held after the first two', async () => {
    const app = await openApp(browser, { fixtures: connectedFixtures() });
    const { page } = app;
    await page.locator('.connect-button.is-on').waitFor();
    await page.locator('.node-item').first().waitFor();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.enable');
    await round(page);
    await round(page);
    const before = await held(page, cdp);
    for (let i = 0; i < 20; i += 1) await round(page);
    const after = await held(page, cdp);
    expect(after.nodes).toBe(before.nodes);
    expect(after.listeners).toBe(before.listeners);
    // The engine's own caches move the count by a few dozen either way; a
    // reply, row or closure kept per round would add hundreds.
    expect(after.objects).toBeLessThan(before.objects + 60);
    const problems = await collectViolations(app);
    expect(problems.pageErrors).toEqual([]);
    expect(problems.console).toEqual([]);
    await app.context.close();
  }, 240_000);
});

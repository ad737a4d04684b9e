// The cost of the home page's node list by subscription size, measured in
// Debian's Chromium with the mocked bridge (the end-to-end harness: same
// browser, flags, policy header and bridge). Not a test: it prints figures.
//
//   npm run build && npm run bench:nodes
//   BENCH_SIZES=5000 BENCH_SECONDS=5 npm run bench:nodes
//   BENCH_REDUCED_MOTION=1 ...   the system asks for reduced motion (no spinners)
//   BENCH_WARM_FONTS=1 ...       the flags' font is loaded before the list shows
//   BENCH_PROFILE=1 ...          also prints the heaviest functions of the idle window and of the test
//
// For each size a fresh browser opens the page connected, in rule mode, with
// one group of N nodes, and another one at the same time the floor: the same
// page with an empty list (a size of 0 gives the floor on its own). The
// script measures:
//   - first render: from the reply that makes the list showable to the first
//     frame after its rows are in the document;
//   - idle: the normal polls (nodes every 1 s, snapshot and routing every 2 s,
//     updates every 1 s) for BENCH_SECONDS, the floor's page measured over
//     the same seconds, so that a machine whose speed drifts slows both;
//   - during a delay test: "一键测速", then 300 ms polls that each bring
//     DELAY_STEP new results (about what four probes at a time give), for
//     BENCH_SECONDS or until the test ends;
//   - a few interactions at the largest size.
// CPU is the page's main-thread busy time per second (the DevTools task
// duration) and the renderer process's CPU time per second (all its threads:
// compositing and raster too); long tasks come from a PerformanceObserver.
import { it } from 'vitest';
import type { Browser, CDPSession, Page } from 'playwright-core';
import { launchBrowser, openApp } from '../e2e/harness';
import { manyNodesFixtures } from '../src/testing/manyNodes';

const SIZES = (process.env.BENCH_SIZES ?? '50,1000,5000').split(',').map(Number);
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10);
const SETTLE_MS = 3000;
const DELAY_STEP = 6;
const TEST_POLL_MS = 300;
const PROFILE = Boolean(process.env.BENCH_PROFILE);

// Installed before the page's scripts. It records long tasks, the moment
// the list became showable (the first signed-in snapshot and the first node
// list with routes, whichever came later) and the first frame with rows in it.
// It also makes the mocked bridge answer the way the shell does: the command
// runs and its reply is serialised in a task of its own (in the product that
// is the native side, another process), whose time is recorded as the
// double's and left out of the page's figures; the page then gets the JSON
// text in a later task and reads it as the shell's bridge script does: the
// text of a polled snapshot equal to the one before gives the value read
// then, any other is parsed.
const PROBE = `(() => {
  const bench = { long: [], nodesAt: null, signedInAt: null, shownAt: null, doubleMs: 0, doubleRuns: [] };
  const polled = { nodes_snapshot: true, snapshot: true, routing_snapshot: true, update_snapshot: true };
  const last = Object.create(null);
  const read = (name, text) => {
    if (polled[name] !== true) return JSON.parse(text);
    const seen = last[name];
    if (seen && seen.text === text) return seen.value;
    const value = JSON.parse(text);
    last[name] = { text, value };
    return value;
  };
  window.__bench = bench;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) bench.long.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
  let internals;
  Object.defineProperty(window, '__VELLMORA_INTERNALS__', {
    configurable: true,
    get: () => internals,
    set: () => {
      const bridge = window.__mock;
      internals = {
        invoke(name, args) {
          return new Promise((resolve, reject) => {
            setTimeout(() => {
              const started = performance.now();
              let text = null;
              let failure;
              try {
                const handler = bridge.handlers[name];
                if (!handler) throw 'Command ' + name + ' not found';
                const out = handler(JSON.parse(JSON.stringify(args === undefined ? {} : args)), bridge.state, bridge);
                text = JSON.stringify(out === undefined ? null : out);
              } catch (error) {
                failure = error;
              }
              const ended = performance.now();
              bench.doubleMs += ended - started;
              if (ended - started > 5) bench.doubleRuns.push([started, ended]);
              setTimeout(() => {
                if (text === null) return reject(failure);
                const reply = read(name, text);
                if (name === 'nodes_snapshot' && bench.nodesAt === null && reply && reply.routes && reply.routes.length) bench.nodesAt = performance.now();
                if (name === 'snapshot' && bench.signedInAt === null && reply && reply.logged_in) bench.signedInAt = performance.now();
                resolve(reply);
              }, 0);
            }, 0);
          });
        },
      };
    },
  });
  // With BENCH_WARM_FONTS the flags' font is loaded before the list shows, so
  // that the first render is not also the browser's first use of that font.
  if (${JSON.stringify(process.env.BENCH_WARM_FONTS ?? '')}) {
    document.addEventListener('DOMContentLoaded', () => {
      const warm = document.createElement('span');
      warm.textContent = '🇺🇸🇯🇵🇭🇰🇸🇬🇩🇪🇬🇧🇹🇼🇨🇦 美国日本香港新加坡德国英国台湾加拿大备用线路圣何塞东京法兰克福伦敦台北多伦多 · IPLC 0123456789';
      warm.setAttribute('aria-hidden', 'true');
      warm.className = 'visually-hidden';
      document.body.append(warm);
    });
  }
  const seen = new MutationObserver(() => {
    if (!document.querySelector('.node-item')) return;
    seen.disconnect();
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => { bench.shownAt = performance.now(); };
      channel.port2.postMessage(0);
    });
  });
  document.addEventListener('DOMContentLoaded', () => seen.observe(document.body, { childList: true, subtree: true }));
})();`;

interface Window_ {
  seconds: number;
  mainMsPerS: number;
  rendererMsPerS: number;
  /** The bridge double's own work (the native side's, in the product), left out of the two above. */
  doubleMsPerS: number;
  longCount: number;
  longMax: number;
}

interface ProfileNode {
  id: number;
  callFrame: { functionName: string; url: string; lineNumber: number };
  children?: number[];
}

/** The functions with the most self time in a CPU profile, as text lines. */
function heaviest(result: { profile: { nodes: ProfileNode[]; samples?: number[]; timeDeltas?: number[] } }): string {
  const { nodes, samples = [], timeDeltas = [] } = result.profile;
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const self = new Map<string, number>();
  samples.forEach((id, i) => {
    const frame = byId.get(id)?.callFrame;
    if (!frame || frame.functionName === '(idle)' || frame.functionName === '(program)') return;
    const key = `${frame.functionName || '(anonymous)'} ${frame.url.split('/').pop()}:${frame.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (timeDeltas[i] ?? 0) / 1000);
  });
  return [...self.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, 15)
    .map(([key, ms]) => `  ${ms.toFixed(1).padStart(7)} ms  ${key}`)
    .join('\n');
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function taskSeconds(cdp: CDPSession): Promise<number> {
  const { metrics } = (await cdp.send('Performance.getMetrics')) as { metrics: Array<{ name: string; value: number }> };
  return metrics.find((m) => m.name === 'TaskDuration')?.value ?? 0;
}

async function rendererSeconds(browserCdp: CDPSession): Promise<number> {
  const { processInfo } = (await browserCdp.send('SystemInfo.getProcessInfo')) as {
    processInfo: Array<{ type: string; cpuTime: number }>;
  };
  return processInfo.filter((p) => p.type === 'renderer').reduce((sum, p) => sum + p.cpuTime, 0);
}

/**
 * The long tasks since `start`, each less the double's work inside it (the
 * native side's in the product); those whose remaining part is 50 ms or less
 * are dropped.
 */
async function pageLongTasks(page: Page, start: number): Promise<number[]> {
  return page.evaluate((from) => {
    const b = (window as unknown as { __bench: { long: number[][]; doubleRuns: number[][] } }).__bench;
    return b.long
      .filter(([at]) => at >= from)
      .map(([at, duration]) => {
        const inside = b.doubleRuns
          .filter(([s, e]) => s >= at - 1 && e <= at + duration + 1)
          .reduce((sum, [s, e]) => sum + (e - s), 0);
        return duration - inside;
      })
      .filter((d) => d > 50);
  }, start);
}

async function measure(page: Page, cdp: CDPSession, browserCdp: CDPSession, ms: number): Promise<Window_> {
  const doubleMs = () => page.evaluate(() => (window as unknown as { __bench: { doubleMs: number } }).__bench.doubleMs);
  const from = await page.evaluate(() => performance.now());
  const double0 = await doubleMs();
  const main0 = await taskSeconds(cdp);
  const cpu0 = await rendererSeconds(browserCdp);
  const wall0 = Date.now();
  await sleep(ms);
  const main1 = await taskSeconds(cdp);
  const cpu1 = await rendererSeconds(browserCdp);
  const seconds = (Date.now() - wall0) / 1000;
  const double = (await doubleMs()) - double0;
  const long = await pageLongTasks(page, from);
  return {
    seconds,
    mainMsPerS: ((main1 - main0) * 1000 - double) / seconds,
    rendererMsPerS: ((cpu1 - cpu0) * 1000 - double) / seconds,
    doubleMsPerS: double / seconds,
    longCount: long.length,
    longMax: long.length ? Math.max(...long) : 0,
  };
}

/** The longest task and the wall time of one interaction. */
async function interaction(page: Page, run: () => Promise<void>): Promise<string> {
  const from = await page.evaluate(() => performance.now());
  const wall = Date.now();
  await run();
  const elapsed = Date.now() - wall;
  await sleep(300);
  const long = await pageLongTasks(page, from);
  return `longest task ${long.length ? Math.max(...long).toFixed(0) : '<50'} ms, done in ${elapsed} ms (as Playwright saw it)`;
}

const fmt = (w: Window_ | undefined) =>
  w
    ? `${w.mainMsPerS.toFixed(1).padStart(6)} ms/s main  ${w.rendererMsPerS.toFixed(1).padStart(6)} ms/s renderer  ${String(w.longCount).padStart(3)} long tasks (max ${w.longMax.toFixed(0)} ms) over ${w.seconds.toFixed(1)} s  [double ${w.doubleMsPerS.toFixed(1)} ms/s]`
    : '—';

interface Row {
  size: number;
  firstRender: number | null;
  idle: Window_;
  /** The empty list's page, measured over the same seconds as `idle`. */
  floorIdle?: Window_;
  testing?: Window_;
  interactions: string[];
}

interface Opened {
  page: Page;
  cdp: CDPSession;
  browserCdp: CDPSession;
  firstRender: number | null;
  close: () => Promise<void>;
}

/** The page connected with one group of `size` nodes, settled. */
async function openSized(browser: Browser, size: number): Promise<Opened> {
  const context = await browser.newContext({
    viewport: { width: 1180, height: 780 },
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
    serviceWorkers: 'block',
    reducedMotion: process.env.BENCH_REDUCED_MOTION ? 'reduce' : 'no-preference',
  });
  await context.addInitScript({ content: PROBE });
  const { page } = await openApp(browser, { fixtures: manyNodesFixtures(size, Math.floor(size / 2)), context });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const browserCdp = await browser.newBrowserCDPSession();
  await page.evaluate((step) => {
    (window as unknown as { __mock: { state: { delayStep: number } } }).__mock.state.delayStep = step;
  }, DELAY_STEP);

  if (size > 0) await page.locator('.node-item').first().waitFor({ timeout: 60_000 });
  else await page.getByRole('heading', { name: '暂无可选节点' }).waitFor({ timeout: 60_000 });
  await sleep(SETTLE_MS);
  const firstRender = await page.evaluate(() => {
    const b = (window as unknown as { __bench: { nodesAt: number | null; signedInAt: number | null; shownAt: number | null } }).__bench;
    if (b.shownAt === null || b.nodesAt === null || b.signedInAt === null) return null;
    return b.shownAt - Math.max(b.nodesAt, b.signedInAt);
  });
  return {
    page,
    cdp,
    browserCdp,
    firstRender,
    close: async () => {
      await browserCdp.detach();
      await context.close();
    },
  };
}

async function benchSize(browser: Browser, size: number, floorBrowser?: Browser): Promise<Row> {
  // The floor's page opens once the first render has been taken: a second
  // browser starting at the same moment would be measured with it.
  const opened = await openSized(browser, size);
  const floor = floorBrowser ? await openSized(floorBrowser, 0) : undefined;
  const { page, cdp, browserCdp, firstRender, close } = opened;
  if (PROFILE && size > 0) await cdp.send('Profiler.enable').then(() => cdp.send('Profiler.start'));
  // The floor's page idles in its own browser over the same seconds, so that
  // a machine whose speed drifts slows both alike.
  const [idle, floorIdle] = await Promise.all([
    measure(page, cdp, browserCdp, SECONDS * 1000),
    floor ? measure(floor.page, floor.cdp, floor.browserCdp, SECONDS * 1000) : Promise.resolve(undefined),
  ]);
  if (PROFILE && size > 0) process.stdout.write(`${size} nodes, idle, heaviest functions:\n${heaviest(await cdp.send('Profiler.stop'))}\n`);
  let testing: Window_ | undefined;
  const interactions: string[] = [];
  if (size > 0 && size === Math.max(...SIZES)) {
    const search = page.getByRole('searchbox', { name: '搜索节点' });
    interactions.push(
      'search "0999": ' +
        (await interaction(page, async () => {
          await search.fill('0999');
          await page.waitForFunction(() => document.querySelectorAll('.node-item').length === 1);
        })),
    );
    interactions.push(
      'clear the search: ' +
        (await interaction(page, async () => {
          await search.fill('');
          await page.waitForFunction(() => document.querySelectorAll('.node-item').length > 1);
        })),
    );
    const name = await page.locator('.node-item').nth(3).getAttribute('aria-label');
    interactions.push(
      'pick a node: ' +
        (await interaction(page, async () => {
          await page.getByRole('button', { name: name!, exact: true }).click();
          await page.locator('.node-item.selected', { hasText: name!.slice('选择节点 '.length) }).waitFor();
        })),
    );
    interactions.push(
      'mode switch to 全局 and back: ' +
        (await interaction(page, async () => {
          await page.getByRole('button', { name: '全局', exact: true }).click();
          await page.getByRole('heading', { name: '全局节点' }).waitFor();
          await page.getByRole('button', { name: '规则', exact: true }).click();
          await page.getByRole('heading', { name: '选择节点' }).waitFor();
        })),
    );
  }
  if (size > 0) {
    const runs = Math.ceil(size / DELAY_STEP) * TEST_POLL_MS;
    if (PROFILE) await cdp.send('Profiler.enable').then(() => cdp.send('Profiler.start'));
    await page.getByRole('button', { name: '一键测速' }).click();
    testing = await measure(page, cdp, browserCdp, Math.min(SECONDS * 1000, runs - TEST_POLL_MS));
    if (PROFILE) process.stdout.write(`${size} nodes, delay test, heaviest functions:\n${heaviest(await cdp.send('Profiler.stop'))}\n`);
  }
  await close();
  await floor?.close();
  return { size, firstRender, idle, floorIdle, testing, interactions };
}

it('node list cost by subscription size', async () => {
  const rows: Row[] = [];
  for (const size of SIZES) {
    const browser = await launchBrowser();
    const floorBrowser = size > 0 ? await launchBrowser() : undefined;
    try {
      rows.push(await benchSize(browser, size, floorBrowser));
    } finally {
      await browser.close();
      await floorBrowser?.close();
    }
    process.stdout.write(`measured ${size} nodes\n`);
  }
  const ratio = (r: Row, pick: (w: Window_) => number) => (r.floorIdle ? pick(r.idle) / pick(r.floorIdle) : NaN);
  const out: string[] = ['', `node list benchmark (${SECONDS} s windows, ${DELAY_STEP} results per ${TEST_POLL_MS} ms poll while testing)`];
  for (const r of rows) {
    out.push(`${String(r.size).padStart(5)} nodes  first render ${r.firstRender === null ? '—' : r.firstRender.toFixed(0) + ' ms'}`);
    out.push(`        idle     ${fmt(r.idle)}`);
    if (r.floorIdle)
      out.push(
        `        floor    ${fmt(r.floorIdle)}  (the empty list meanwhile: ${ratio(r, (w) => w.mainMsPerS).toFixed(2)}× main, ${ratio(r, (w) => w.rendererMsPerS).toFixed(2)}× renderer)`,
      );
    if (r.testing) out.push(`        testing  ${fmt(r.testing)}`);
    for (const line of r.interactions) out.push(`        ${line}`);
  }
  const big = rows.find((r) => r.size === 5000);
  if (big) {
    const checks: Array<[string, boolean]> = [
      ['idle main thread within 1.5× the floor', ratio(big, (w) => w.mainMsPerS) <= 1.5],
      ['idle renderer CPU within 1.5× the floor', ratio(big, (w) => w.rendererMsPerS) <= 1.5],
      ['no task over 50 ms during the test', (big.testing?.longMax ?? 0) <= 50],
      ['under 15 % of a core during the test (renderer)', (big.testing?.rendererMsPerS ?? 0) < 150],
      ['first render under 200 ms', big.firstRender !== null && big.firstRender < 200],
    ];
    out.push('', 'targets at 5,000 nodes:');
    for (const [name, ok] of checks) out.push(`  ${ok ? 'met   ' : 'MISSED'} ${name}`);
  }
  process.stdout.write(out.join('\n') + '\n');
}, 3_600_000);

import DOMPurify from 'dompurify';
import { marked } from 'marked';

export interface Notice {
  id: number | string;
  title?: string;
  content?: string;
  level?: string;
  image_url?: string | null;
  published_at?: string | null;
  fingerprint?: string;
}

export interface NoticePage {
  items?: Notice[];
  page?: number;
  page_size?: number;
  total?: number;
}

/** Notice id (decimal digits) → the fingerprint of the text the user has seen. */
export type ReadState = Record<string, string>;

export const READ_STATE_KEY = 'vellmora-notices-read-v1';
export const READ_STATE_LIMIT = 1000;
export const NOTICES_PAGE_SIZE = 20;

const ID = /^[0-9]+$/;
const FINGERPRINT = /^[0-9a-f]{64}$/;

function byId(a: string, b: string): number {
  const x = BigInt(a);
  const y = BigInt(b);
  if (x !== y) return x < y ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Keeps the marks of the highest ids. The entries are inserted lowest id
// first, so the stored JSON lists them in numeric order too.
function bounded(entries: Array<[string, string]>): ReadState {
  const sorted = entries.sort(([a], [b]) => byId(a, b)).slice(-READ_STATE_LIMIT);
  const state: ReadState = {};
  for (const [id, fingerprint] of sorted) state[id] = fingerprint;
  return state;
}

/** The read marks from their stored text; anything broken or foreign is dropped. */
export function loadReadState(stored: string | null | undefined): ReadState {
  let value: unknown;
  try {
    value = JSON.parse(stored ?? '{}');
  } catch {
    return {};
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return {};
  const entries = Object.entries(value as Record<string, unknown>).filter(
    (entry): entry is [string, string] => ID.test(entry[0]) && typeof entry[1] === 'string' && FINGERPRINT.test(entry[1]),
  );
  return bounded(entries);
}

/** The marks with the given notices set to their current text. */
export function mergeReadState(state: ReadState, notices: Notice[]): ReadState {
  const merged = new Map(Object.entries(state));
  for (const notice of notices) {
    const id = String(notice.id);
    if (ID.test(id)) merged.set(id, notice.fingerprint ?? '');
  }
  return bounded([...merged.entries()]);
}

export const isUnread = (state: ReadState, notice: Notice): boolean =>
  !Object.prototype.hasOwnProperty.call(state, String(notice.id)) || state[String(notice.id)] !== notice.fingerprint;

export function pageCount(total: unknown): number {
  const n = typeof total === 'number' && Number.isFinite(total) ? total : 0;
  return Math.max(1, Math.ceil(n / NOTICES_PAGE_SIZE));
}

// White space as the link check knows it, and the C0 controls and DEL.
const FORBIDDEN = /[\u0000-\u0020\u007f\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]/;

/**
 * A link from a notice as a plain web address, or null. Relative links point
 * into the service's site; anything but http(s) without credentials is refused.
 */
export function safeNoticeLink(text: unknown, serviceOrigin: string): string | null {
  if (typeof text !== 'string' || text.length > 4096 || FORBIDDEN.test(text)) return null;
  let url: URL;
  try {
    url = new URL(text, serviceOrigin + '/');
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return null;
  if (url.username !== '' || url.password !== '') return null;
  return url.href;
}

const ALLOWED_TAGS = [
  'p', 'br', 'strong', 'em', 'b', 'i', 's', 'u', 'ul', 'ol', 'li',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'pre', 'code', 'hr',
  'a', 'table', 'thead', 'tbody', 'tr', 'th', 'td',
];

const SPACE = /[\t\n\f\r ]/;

/**
 * Drops inline event handler attributes (on…) from the tags of an HTML text,
 * following the tokenizer's rules for tag names and attributes. Nothing of
 * them could run (the sanitizer removes them and the policy forbids inline
 * handlers), but Chromium reports a policy violation as soon as the
 * sanitizer's inert document parses one, so they never reach a parser.
 */
export function stripInlineHandlers(html: string): string {
  let out = '';
  let i = 0;
  const n = html.length;
  while (i < n) {
    const lt = html.indexOf('<', i);
    if (lt < 0) {
      out += html.slice(i);
      break;
    }
    out += html.slice(i, lt);
    i = lt;
    if (html.startsWith('<!--', i)) {
      const end = html.indexOf('-->', i + 4);
      const stop = end < 0 ? n : end + 3;
      out += html.slice(i, stop);
      i = stop;
      continue;
    }
    let j = i + 1;
    if (html[j] === '/') j += 1;
    if (!/[A-Za-z]/.test(html[j] ?? '')) {
      out += '<';
      i += 1;
      continue;
    }
    while (j < n && !SPACE.test(html[j]) && html[j] !== '/' && html[j] !== '>') j += 1;
    out += html.slice(i, j);
    i = j;
    // Attributes, until the tag ends.
    while (i < n) {
      const c = html[i];
      if (SPACE.test(c) || c === '/') {
        out += c;
        i += 1;
        continue;
      }
      if (c === '>') {
        out += c;
        i += 1;
        break;
      }
      const start = i;
      i += 1; // a leading '=' belongs to the name
      while (i < n && !SPACE.test(html[i]) && html[i] !== '/' && html[i] !== '>' && html[i] !== '=') i += 1;
      const name = html.slice(start, i);
      let k = i;
      while (k < n && SPACE.test(html[k])) k += 1;
      if (html[k] === '=') {
        k += 1;
        while (k < n && SPACE.test(html[k])) k += 1;
        const quote = html[k];
        if (quote === '"' || quote === "'") {
          const close = html.indexOf(quote, k + 1);
          k = close < 0 ? n : close + 1;
        } else {
          while (k < n && !SPACE.test(html[k]) && html[k] !== '>') k += 1;
        }
        i = k;
      }
      if (!name.toLowerCase().startsWith('on')) out += html.slice(start, i);
    }
  }
  return out;
}

const rendered = new Map<string, string>();

/** A notice body as sanitized HTML; each distinct body is rendered once. */
export function renderNoticeBody(body: string): string {
  const cached = rendered.get(body);
  if (cached !== undefined) return cached;
  const html = marked.parse(body, { breaks: true, async: false }) as string;
  const clean = DOMPurify.sanitize(stripInlineHandlers(html), {
    ALLOWED_TAGS,
    ALLOWED_ATTR: ['href', 'title'],
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  });
  // A page holds at most 20 notices; a small cache is plenty.
  if (rendered.size >= 200) rendered.clear();
  rendered.set(body, clean);
  return clean;
}


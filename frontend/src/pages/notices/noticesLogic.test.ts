import { describe, expect, it } from 'vitest';
import { isUnread, loadReadState, mergeReadState, pageCount, renderNoticeBody, safeNoticeLink, stripInlineHandlers } from './noticesLogic';

const fp = (c: string) => c.repeat(64);
const ORIGIN = 'https://svc.example';

describe('loadReadState', () => {
  it.each([
    ['nothing stored', null, {}],
    ['broken JSON', '{"1":', {}],
    ['an array', `["${fp('a')}"]`, {}],
    ['a number', '42', {}],
    ['null', 'null', {}],
    ['a text', '"x"', {}],
    ['foreign keys and values dropped', JSON.stringify({ 1: fp('a'), '12a': fp('b'), 2: fp('A'), 3: 'abc', 4: 5, '-5': fp('c'), 6: fp('f') }), { 1: fp('a'), 6: fp('f') }],
  ])('%s', (_name, stored, state) => {
    expect(loadReadState(stored)).toEqual(state);
  });

  it('keeps the 1,000 highest ids, compared as numbers', () => {
    const stored: Record<string, string> = {};
    for (let id = 1; id <= 1005; id++) stored[String(id)] = fp('a');
    stored['99999999999999999999'] = fp('b'); // beyond array indices and 2^64
    const state = loadReadState(JSON.stringify(stored));
    const ids = Object.keys(state);
    expect(ids).toHaveLength(1000);
    expect(ids[0]).toBe('7');
    expect(ids[ids.length - 1]).toBe('99999999999999999999');
    expect(state['6']).toBeUndefined();
  });
});

describe('mergeReadState', () => {
  const full = (): Record<string, string> => {
    const s: Record<string, string> = {};
    for (let id = 1; id <= 1000; id++) s[String(id)] = fp('a');
    return s;
  };

  it('marking id 1,001 read drops the mark of id 1', () => {
    const next = mergeReadState(full(), [{ id: 1001, fingerprint: fp('c') }]);
    expect(Object.keys(next)).toHaveLength(1000);
    expect(next['1']).toBeUndefined();
    expect(next['1001']).toBe(fp('c'));
  });

  it('a low id marked into a full state is dropped again at once', () => {
    const state = full();
    delete state['500'];
    state['2000'] = fp('a');
    const next = mergeReadState(state, [{ id: 1, fingerprint: fp('c') }, { id: 500, fingerprint: fp('d') }]);
    expect(next['1']).toBeUndefined();
    expect(next['500']).toBe(fp('d'));
    expect(Object.keys(next)).toHaveLength(1000);
  });

  it('replaces an older mark and survives a store and load', () => {
    const next = mergeReadState({ 5: fp('a') }, [{ id: 5, fingerprint: fp('b') }, { id: 12, fingerprint: fp('c') }]);
    expect(next).toEqual({ 5: fp('b'), 12: fp('c') });
    expect(loadReadState(JSON.stringify(next))).toEqual(next);
  });

  it('a changed text counts as unread again', () => {
    const state = { 5: fp('a') };
    expect(isUnread(state, { id: 5, fingerprint: fp('a') })).toBe(false);
    expect(isUnread(state, { id: 5, fingerprint: fp('b') })).toBe(true);
    expect(isUnread(state, { id: 6, fingerprint: fp('a') })).toBe(true);
  });

  it('counts pages of 20', () => {
    expect([undefined, 0, 20, 21, 41].map(pageCount)).toEqual([1, 1, 1, 2, 3]);
  });
});

describe('safeNoticeLink', () => {
  it.each([
    ['plain https', 'https://a.example/x?y=1#z', 'https://a.example/x?y=1#z'],
    ['http kept', 'http://a.example', 'http://a.example/'],
    ['normalised case and dots', 'HTTPS://A.Example/a/../b', 'https://a.example/b'],
    ['path alone', '/#/plan', ORIGIN + '/#/plan'],
    ['relative path', 'help/faq', ORIGIN + '/help/faq'],
    ['protocol-relative', '//b.example/p', 'https://b.example/p'],
    ['non-ASCII path encoded', 'https://a.example/公告', 'https://a.example/%E5%85%AC%E5%91%8A'],
    ['javascript', 'javascript:alert(1)', null],
    ['mail', 'mailto:a@b.example', null],
    ['file', 'file:///etc/passwd', null],
    ['data', 'data:text/html,x', null],
    ['user name', 'https://u@a.example/', null],
    ['password', 'https://:p@a.example/', null],
    ['space', 'https://a.example/a b', null],
    ['tab inside scheme', 'java\tscript:alert(1)', null],
    ['line feed', 'https://a.example/\n', null],
    ['no-break space', 'https://a.example/\u00a0', null],
    ['ideographic space', 'https://a.example/\u3000', null],
    ['byte order mark', '\ufeffhttps://a.example/', null],
    ['DEL', 'https://a.example/\u007f', null],
    ['unparsable', 'https://[bad', null],
    ['too long', 'https://a.example/' + 'a'.repeat(4096), null],
    ['not a text', 42, null],
  ])('%s', (_name, text, link) => {
    expect(safeNoticeLink(text, ORIGIN)).toBe(link);
  });

  it('takes exactly 4,096 characters', () => {
    const text = 'https://a.example/' + 'a'.repeat(4096 - 18);
    expect(text).toHaveLength(4096);
    expect(safeNoticeLink(text, ORIGIN)).toBe(text);
  });
});

describe('renderNoticeBody', () => {
  it('keeps line breaks and the allowed markup', () => {
    const html = renderNoticeBody('**维护**\n明天\n\n- [链接](https://a.example "标题")');
    expect(html).toContain('<strong>维护</strong><br>明天');
    expect(html).toContain('<a href="https://a.example" title="标题">链接</a>');
  });

  it('drops pictures, styles, handlers and script links', () => {
    const html = renderNoticeBody(
      '<img src=x onerror="alert(1)"> ![pic](https://a.example/p.png)\n\n<p style="color:red" onclick="x()" class="c" data-x="1" aria-label="l">text</p>\n\n[bad](javascript:alert(1)) <a href="javascript:alert(2)">also</a> <script>alert(3)</script><iframe src="https://a.example"></iframe>',
    );
    expect(html).not.toMatch(/<img|onerror|style=|onclick|class=|data-x|aria-label|javascript:|<script|<iframe/i);
    expect(html).toContain('text');
  });
});

describe('stripInlineHandlers', () => {
  // The separating white space stays; only the handler attributes go.
  it.each([
    ['quoted handler', '<img src="x" onerror="alert(1)">', '<img src="x" >'],
    ['unquoted and upper case', '<p ONCLICK=go() title=t>a</p>', '<p  title=t>a</p>'],
    ['slash as separator', '<img/onerror=alert(1)>', '<img/>'],
    ['quote holding >', '<img alt=">" onload=\'x()\'>', '<img alt=">" >'],
    ['spaces around =', '<a href="/x" onmouseover = "x()" >y</a>', '<a href="/x"  >y</a>'],
    ['text and escaped markup untouched', 'onclick = 1 &lt;b onclick=x&gt;', 'onclick = 1 &lt;b onclick=x&gt;'],
    ['comment kept as is', '<!-- <b onclick=x> --><i>k</i>', '<!-- <b onclick=x> --><i>k</i>'],
    ['lone angle bracket', 'a < b <3', 'a < b <3'],
    ['name that only contains on', '<p data-on="1" one="2">', '<p data-on="1" >'],
  ])('%s', (_name, input, output) => {
    expect(stripInlineHandlers(input)).toBe(output);
  });
});

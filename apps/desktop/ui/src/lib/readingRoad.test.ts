import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./native/bridge', () => ({
  convertFileSrc: (p: string) => 'asset://localhost/' + encodeURIComponent(p),
  path: { join: async (...p: string[]) => p.join('/') },
  shell: { open: vi.fn() },
  invoke: vi.fn(),
}));
const getDataDir = vi.fn(async () => '/data');
vi.mock('./native/api', () => ({ getDataDir: () => getDataDir(), downloadArticleImage: vi.fn() }));

import { articleAge } from './articleAge';
import { clearDataDirCache, getAssetUrl, LOADING_PICTURE, pendingImagesFor, processAssetUrls, stripTargetsAndFontSizes } from './assetUrls';
import { decodeEscapedContent, linkAction, sanitizeArticleHtml } from './articleRender';
import { splitFormulas } from './enrich/math';
import { movesFor } from './navigation';
import { tileHue, titleHash } from './tileColor';
import { articleQuery, prefetchIds } from '../components/ArticleList';
import { sortFeeds } from '../components/FeedList';
import { filterFor } from '../pages/FeedPage';
import type { Article, Feed } from './native/types';

describe('article ages', () => {
  const now = Date.parse('2026-12-15T12:00:00Z');
  it.each([
    [null, ''],
    ['not a date', ''],
    ['2026-12-15T11:30:00Z', 'Just now'],
    ['2026-12-16T12:00:00Z', 'Just now'],
    ['2026-12-15T10:30:00Z', '1h ago'],
    ['2026-12-14T06:00:00Z', '1d ago'],
  ])('%s -> %s', (date, text) => expect(articleAge(date, now)).toBe(text));
  it('shows the date after a week', () => expect(articleAge('2026-12-07T12:00:00Z', now)).toBe(new Date('2026-12-07T12:00:00Z').toLocaleDateString()));
});

describe('tile colours', () => {
  it('keeps the running hash exact', () => {
    expect(titleHash('abc')).toBe(96354);
    expect(tileHue('abc')).toBe(234);
    expect(tileHue('')).toBe(0);
    expect(titleHash('Example Feed Title Long')).toBe(3506587728);
    expect(tileHue('Example Feed Title Long')).toBe(168);
  });
});

describe('image placeholders', () => {
  beforeEach(() => {
    clearDataDirCache();
    getDataDir.mockClear();
  });

  it('strips link targets and inline font sizes only', () => {
    expect(stripTargetsAndFontSizes(`<a href="x" target='_blank'>a</a><a href="y">b</a>`)).toBe('<a href="x">a</a><a href="y">b</a>');
    expect(stripTargetsAndFontSizes('<p style="font-size: 12px">a</p>')).toBe('<p >a</p>');
    expect(stripTargetsAndFontSizes('<p style="font-size:12px; color: red">a</p>')).toBe('<p style="color: red">a</p>');
  });

  it('turns asset and pending placeholders into asset addresses and loading pictures', async () => {
    const html =
      '<img src="{{asset:a.png}}"><img src="{{img:https://x.example/p.png?a=1&b=2}}"><img src="{{img:https://x.example/p.png?a=1&b=2}}"><img src="{{asset:../etc}}">';
    const r = await processAssetUrls(html, '42');
    expect(r.pendingImages).toEqual(['https://x.example/p.png?a=1&b=2', 'https://x.example/p.png?a=1&b=2']);
    expect(r.html).toContain('src="asset://localhost/' + encodeURIComponent('/data/assets/images/a.png') + '"');
    expect(r.html.split('data-pending-url="' + encodeURIComponent('https://x.example/p.png?a=1&b=2') + '" data-article-id="42"').length).toBe(3);
    expect(r.html).toContain(`src="${LOADING_PICTURE}"`);
    expect(getDataDir).toHaveBeenCalledTimes(1);
  });

  it('stops at a pending placeholder that never closes', async () => {
    const r = await processAssetUrls('<img src="{{img:https://x/a.png"> tail', '');
    expect(r.pendingImages).toEqual([]);
    expect(r.html).toBe('<img src="{{img:https://x/a.png"> tail');
  });

  it('reads each image tag as the native side does: the lazy image by its real address', async () => {
    const gif = 'data:image/gif;base64,R0lGOD';
    const asset = 'src="asset://localhost/' + encodeURIComponent('/data/assets/images/a.png') + '"';
    const cases: [string, string][] = [
      // A tag the rewrite of this build stored, and one of a build before, whose placeholder stands in data-src.
      [`<img class="lazy" data-src="https://h/a.png" src="{{asset:a.png}}">`, `<img class="lazy" data-src="https://h/a.png" ${asset}>`],
      [`<img class="lazy" data-src="{{asset:a.png}}" src="${gif}">`, `<img class="lazy" data-src="{{asset:a.png}}" ${asset}>`],
      [`<IMG DATA-SRC="{{asset:a.png}}" SRC=''>`, `<IMG DATA-SRC="{{asset:a.png}}" SRC="asset://localhost/${encodeURIComponent('/data/assets/images/a.png')}">`],
      [`<img data-original={{asset:a.png}} alt=x>`, `<img ${asset} data-original={{asset:a.png}} alt=x>`],
      [`<IMG data-src="{{asset:a.png}}">`, `<IMG ${asset} data-src="{{asset:a.png}}">`],
      // data-src is no src, and a tag with a real source of its own keeps it.
      [`<img data-src="{{asset:a.png}}" src="https://h/real.png">`, `<img data-src="{{asset:a.png}}" src="https://h/real.png">`],
      [`<img SRC='{{asset:a.png}}'/>`, `<img SRC="asset://localhost/${encodeURIComponent('/data/assets/images/a.png')}"/>`],
      [`<!-- <img src="{{asset:a.png}}"> -->`, `<!-- <img src="{{asset:a.png}}"> -->`],
    ];
    for (const [html, want] of cases) expect((await processAssetUrls(html, '42')).html).toBe(want);
    const lazy = await processAssetUrls(`<img data-srcset="{{img:https://h/s.png}} 2x" src="">`, '7');
    expect(lazy.pendingImages).toEqual(['https://h/s.png']);
    expect(lazy.html).toBe(`<img data-srcset="{{img:https://h/s.png}} 2x" src="${LOADING_PICTURE}" data-pending-url="${encodeURIComponent('https://h/s.png')}" data-article-id="7">`);
  });

  it('refuses asset names with separators', async () => expect(await getAssetUrl('a/b.png')).toBe(LOADING_PICTURE));

  it('matches pending images by attribute value, whatever the address holds', () => {
    const url = 'https://x.example/"]a\\b.png';
    document.body.innerHTML = `<img data-pending-url="${encodeURIComponent(url)}" data-article-id="7"><img data-pending-url="${encodeURIComponent(url)}" data-article-id="8">`;
    expect(pendingImagesFor(document, url, '7')).toHaveLength(1);
  });
});

describe('article rendering', () => {
  it('decodes escaped content only when it holds no plain paragraph, div or h1', () => {
    expect(decodeEscapedContent('&lt;p&gt;Hi &amp;amp; bye&lt;/p&gt;')).toBe('<p>Hi &amp; bye</p>');
    expect(decodeEscapedContent('<p>a &lt;b&gt;</p>')).toBe('<p>a &lt;b&gt;</p>');
    expect(decodeEscapedContent('<p class="x">&#169; &#x41;</p>')).toBe('<p class="x">© A</p>');
  });

  it('finds formulas and leaves prices alone', () => {
    expect(splitFormulas('costs $5 and $10')).toEqual(['costs $5 and $10']);
    expect(splitFormulas('so $x^2$ here')).toEqual(['so ', { source: 'x^2', display: false }, ' here']);
    expect(splitFormulas('$$\\sum_i i$$')).toEqual([{ source: '\\sum_i i', display: true }]);
    expect(splitFormulas('\\[a\\] and \\(b\\)')).toEqual([{ source: 'a', display: true }, ' and ', { source: 'b', display: false }]);
    expect(splitFormulas('$1\\over2$')).toEqual([{ source: '1\\over2', display: false }]);
  });

  it('sanitises scripts, handlers, styles and foreign frames but keeps video embeds', () => {
    const out = sanitizeArticleHtml(
      '<p onclick="x()">a</p><script>alert(1)</script><img src="x" onerror="alert(2)"><style>p{}</style>' +
        '<iframe src="https://evil.example/"></iframe><iframe src="https://www.youtube.com/embed/abcdefghijk"></iframe>' +
        '<form><input></form><a href="javascript:alert(3)">j</a>',
    );
    expect(out).not.toMatch(/onclick|onerror|<script|<style|evil\.example|<form|<input|javascript:/);
    expect(out).toContain('https://www.youtube.com/embed/abcdefghijk');
  });

  it('opens only web addresses from article links', () => {
    expect(linkAction('#sec', 'https://a.example/post')).toEqual({ kind: 'fragment', id: 'sec' });
    expect(linkAction('https://b.example/x', null)).toEqual({ kind: 'open', url: 'https://b.example/x' });
    expect(linkAction('/about', 'https://a.example/post/1')).toEqual({ kind: 'open', url: 'https://a.example/about' });
    expect(linkAction('mailto:x@y', 'https://a.example/')).toEqual({ kind: 'none' });
    expect(linkAction('javascript:alert(1)', 'https://a.example/')).toEqual({ kind: 'none' });
    expect(linkAction('file:///etc/passwd', null)).toEqual({ kind: 'none' });
    expect(linkAction('relative', null)).toEqual({ kind: 'none' });
    expect(linkAction('', null)).toEqual({ kind: 'none' });
  });
});

describe('feed page rules', () => {
  it('builds the article query of each entry', () => {
    expect(articleQuery('-1', 'favorite')).toEqual({ onlyUnread: true });
    expect(articleQuery('-2', 'unread')).toEqual({ onlyUnread: false, onlyFavorite: true });
    expect(articleQuery('251658240001228805', 'unread')).toEqual({ feedId: '251658240001228805', onlyUnread: true, onlyFavorite: false });
    expect(articleQuery(null, 'all')).toEqual({ onlyUnread: false, onlyFavorite: false });
    expect(articleQuery('null', 'all')).toEqual({ onlyUnread: false, onlyFavorite: false });
  });

  it('prefetches only summaries and empty bodies among the first ten', () => {
    const rows = Array.from({ length: 12 }, (_, i) => ({ id: String(i), content_source: i % 2 ? 'summary' : i === 0 ? 'empty' : 'rss' })) as Article[];
    expect(prefetchIds(rows)).toEqual(['0', '1', '3', '5', '7', '9']);
    expect(prefetchIds(rows.map((r) => ({ ...r, content_source: 'fetched' })))).toEqual([]);
  });

  it('keeps a feed filter until a fixed entry is chosen', () => {
    expect(filterFor(null, 'unread')).toBe('all');
    expect(filterFor('-1', 'all')).toBe('unread');
    expect(filterFor('-2', 'all')).toBe('favorite');
    expect(filterFor('17', 'unread')).toBe('unread');
  });

  it('offers moves by position, and only "next" from outside the list', () => {
    expect(movesFor(['a', 'b', 'c'], 'b')).toEqual({ canPrev: true, canNext: true, prev: 'a', next: 'c' });
    expect(movesFor(['a', 'b'], '-1')).toEqual({ canPrev: false, canNext: true, prev: null, next: 'a' });
    expect(movesFor(['a', 'b'], null).canNext).toBe(false);
    expect(movesFor([], 'a').canNext).toBe(false);
    expect(movesFor(['a', 'b'], 'b')).toMatchObject({ canPrev: true, canNext: false });
  });

  it('sorts pinned feeds first, then newest first', () => {
    const f = (id: string, created: string, pinned = false) => ({ id, created_at: created, is_pinned: pinned }) as Feed;
    const order = sortFeeds([f('a', '2026-01-01'), f('b', '2026-03-01'), f('c', '2026-02-01', true), f('d', '2026-03-01')]);
    expect(order.map((x) => x.id)).toEqual(['c', 'b', 'd', 'a']);
  });
});

import { applyHighlight, clearHighlightMarks, getQuoteContext, matchQuote } from './highlightUtils';

describe('highlight anchoring', () => {
  it('picks the occurrence that prefix and suffix point to, and tolerates small edits', () => {
    const text = 'the cat sat. then the cat ran away.';
    expect(matchQuote(text, { exact: 'the cat', prefix: 'sat. then ', suffix: ' ran' })).toEqual([18, 25]);
    expect(matchQuote('a quick brown fox', { exact: 'quick brwn fox' })).not.toBeNull();
    expect(matchQuote('nothing here', { exact: 'completely different words' })).toBeNull();
  });

  it('draws one mark per highlight and removes marks without changing the text', () => {
    document.body.innerHTML = '<div id="r"><p>Hello <a href="#">big</a> world</p><ul><li>one two</li><li>three</li></ul></div>';
    const root = document.getElementById('r')!;
    const before = root.innerHTML;
    expect(applyHighlight(root, { id: '1', text: 'big world', color: '#2196F3' })).toBe(true);
    expect(applyHighlight(root, { id: '2', text: 'two three', color: 'red;x:url(e)' })).toBe(true);
    const marks = root.querySelectorAll('.highlight-mark');
    expect(marks).toHaveLength(2);
    expect((marks[1] as HTMLElement).textContent).toBe('two'); // limited to the first list item
    expect((marks[1] as HTMLElement).getAttribute('style')).toBeNull(); // only #RRGGBB colours are applied
    clearHighlightMarks(root);
    expect(root.textContent).toBe('Hello big world' + 'one twothree');
    expect(root.querySelectorAll('.highlight-mark')).toHaveLength(0);
    expect(before).toContain('Hello');
  });

  it('takes up to 32 characters of context on each side', () => {
    const full = 'x'.repeat(40) + 'QUOTE' + 'y'.repeat(40);
    expect(getQuoteContext(full, 'QUOTE', 40)).toEqual({ prefix: 'x'.repeat(32), suffix: 'y'.repeat(32) });
    expect(getQuoteContext('QUOTE!', 'QUOTE', 0)).toEqual({ prefix: '', suffix: '!' });
  });
});

import { describe, expect, it } from 'vitest';
import { creationInput, selectionContext, toolbarPosition, type TextSelectionInfo } from './highlightSelection';

function article(html: string): HTMLElement {
  document.body.innerHTML = `<div class="article-content">${html}</div>`;
  return document.querySelector('.article-content') as HTMLElement;
}

function select(node: Node, start: number, endNode: Node, end: number): Range {
  const r = document.createRange();
  r.setStart(node, start);
  r.setEnd(endNode, end);
  return r;
}

function record(range: Range): TextSelectionInfo {
  const text = range.toString().trim();
  return { text, range, rect: new DOMRect(), context: selectionContext(range, text) };
}

describe('selection context', () => {
  it('keeps a short paragraph whole and cuts a long one to 200 from 50 before the text', () => {
    const short = article('<p>alpha beta gamma</p>').querySelector('p')!.firstChild!;
    expect(selectionContext(select(short, 6, short, 10), 'beta')).toBe('alpha beta gamma');

    const long = 'x'.repeat(120) + 'NEEDLE' + 'y'.repeat(200);
    const t = article(`<p>${long}</p>`).querySelector('p')!.firstChild!;
    const ctx = selectionContext(select(t, 120, t, 126), 'NEEDLE');
    expect(ctx).toHaveLength(200);
    expect(ctx.indexOf('NEEDLE')).toBe(50);
  });

  it('yields a context when the selection ends between elements', () => {
    const root = article('<p>first para</p><p>second</p>');
    const r = select(root.querySelector('p')!.firstChild!, 0, root, 1);
    expect(selectionContext(r, 'first para')).toBe('first parasecond');
  });
});

describe('toolbar placement', () => {
  const box = { rect: { top: 100, left: 0, right: 600, bottom: 700 }, scrollTop: 50, clientWidth: 600, clientHeight: 600 };
  it.each([
    ['centred below the selection', { top: 200, bottom: 220, left: 200, right: 300 }, { top: 178, left: 180 }],
    ['right end on the selection near the right edge', { top: 200, bottom: 220, left: 480, right: 560 }, { top: 178, left: 420 }],
    ['left end on the selection near the left edge', { top: 200, bottom: 220, left: 40, right: 80 }, { top: 178, left: 40 }],
    ['clamped at 10 from the left', { top: 200, bottom: 220, left: 2, right: 6 }, { top: 178, left: 10 }],
    ['above the selection near the bottom', { top: 640, bottom: 660, left: 200, right: 300 }, { top: 542, left: 180 }],
  ])('%s', (_name, sel, want) => {
    expect(toolbarPosition(sel, box)).toEqual(want);
  });
});

describe('creation input', () => {
  it('trims leading white space and takes offsets, prefix and suffix around the trimmed text', () => {
    const root = article('<p>Intro words here.</p><p>The <em>quick</em> brown fox jumps.</p>');
    const p2 = root.querySelectorAll('p')[1];
    const start = p2.firstChild!; // "The "
    const range = select(start, 3, p2.lastChild!, 6); // " quick brown"
    const input = creationInput(root, record(range), '7', '#2196F3');
    const full = root.textContent!;
    expect(input.text).toBe('quick brown');
    expect(full.slice(input.start_offset, input.end_offset)).toBe('quick brown');
    expect(input.prefix).toBe('Intro words here.The ');
    expect(input.suffix).toBe(' fox jumps.');
    expect(input).toMatchObject({ article_id: '7', color: '#2196F3', context: 'The quick brown fox jumps.' });
  });

  it('gives an empty prefix at the first character', () => {
    const root = article('<p>Opening line of text.</p>');
    const t = root.querySelector('p')!.firstChild!;
    const input = creationInput(root, record(select(t, 0, t, 7)), '1', '#FFEB3B');
    expect(input).toMatchObject({ text: 'Opening', prefix: '', suffix: ' line of text.', start_offset: 0, end_offset: 7 });
  });
});

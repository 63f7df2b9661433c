// Stored highlights found again in an article's text by their quote (exact text steered by prefix
// and suffix, tolerant of small edits) and drawn as marks.
import search from 'approx-string-match';

export interface QuoteSelector {
  exact: string;
  prefix?: string;
  suffix?: string;
}

export interface DrawableHighlight {
  id: string;
  text: string;
  prefix?: string | null;
  suffix?: string | null;
  color: string;
}

const CONTEXT = 32;
const BLOCKS = new Set(
  'P DIV LI H1 H2 H3 H4 H5 H6 BLOCKQUOTE PRE SECTION ARTICLE HEADER FOOTER MAIN ASIDE NAV FIGURE FIGCAPTION HR BR TABLE TR TD TH THEAD TBODY TFOOT UL OL DL DT DD'.split(' '),
);

function textNodes(root: Node): Text[] {
  const out: Text[] = [];
  const w = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = w.nextNode(); n; n = w.nextNode()) out.push(n as Text);
  return out;
}

/** Best match of the quote in the text, as [start, end) offsets, or null. */
export function matchQuote(text: string, q: QuoteSelector): [number, number] | null {
  if (!q.exact) throw new Error('selector without exact text');
  const candidates: { start: number; end: number; errors: number }[] = [];
  let from = text.indexOf(q.exact);
  while (from >= 0) {
    candidates.push({ start: from, end: from + q.exact.length, errors: 0 });
    from = text.indexOf(q.exact, from + 1);
  }
  if (candidates.length === 0) {
    const maxErrors = Math.min(256, Math.floor(q.exact.length / 2));
    if (q.exact.length <= 1000) candidates.push(...search(text, q.exact, maxErrors));
  }
  if (candidates.length === 0) return null;
  const score = (c: { start: number; end: number; errors: number }) => {
    let s = 50 * (1 - c.errors / Math.max(1, q.exact.length));
    if (q.prefix) {
      const before = text.slice(Math.max(0, c.start - q.prefix.length), c.start);
      s += 20 * similarity(before, q.prefix);
    }
    if (q.suffix) {
      const after = text.slice(c.end, c.end + q.suffix.length);
      s += 20 * similarity(after, q.suffix);
    }
    return s;
  };
  candidates.sort((a, b) => score(b) - score(a));
  return [candidates[0].start, candidates[0].end];
}

function similarity(a: string, b: string): number {
  if (!a && !b) return 1;
  if (!a || !b) return 0;
  const m = search(a, b, Math.floor(b.length / 2));
  if (m.length === 0) return 0;
  return 1 - Math.min(...m.map((x) => x.errors)) / b.length;
}

function rangeFromOffsets(root: Node, start: number, end: number): Range | null {
  const range = document.createRange();
  let pos = 0;
  let startSet = false;
  for (const t of textNodes(root)) {
    const len = t.data.length;
    if (!startSet && start <= pos + len) {
      range.setStart(t, start - pos);
      startSet = true;
    }
    if (startSet && end <= pos + len) {
      range.setEnd(t, end - pos);
      return range;
    }
    pos += len;
  }
  return null;
}

export function findQuoteRange(root: Element, selector: QuoteSelector): Range | null {
  try {
    const m = matchQuote(root.textContent ?? '', selector);
    return m ? rangeFromOffsets(root, m[0], m[1]) : null;
  } catch (e) {
    console.warn('[highlightUtils] Failed to find range:', e);
    return null;
  }
}

export function getQuoteContext(full: string, quote: string, offset: number) {
  return {
    prefix: full.slice(Math.max(0, offset - CONTEXT), offset),
    suffix: full.slice(offset + quote.length, offset + quote.length + CONTEXT),
  };
}

function outerBlock(node: Node, stop: Node): Element | null {
  let found: Element | null = null;
  for (let n: Node | null = node; n && n !== stop && n !== document.body; n = n.parentNode) {
    if (n.nodeType === Node.ELEMENT_NODE && BLOCKS.has((n as Element).tagName)) found = n as Element;
  }
  return found;
}

export function detectCrossBlockRange(range: Range) {
  if (range.startContainer === range.endContainer) return { crosses: false, startBlock: null, endBlock: null };
  const common = range.commonAncestorContainer;
  const startBlock = outerBlock(range.startContainer, common);
  const endBlock = outerBlock(range.endContainer, common);
  return { crosses: !!startBlock && !!endBlock && startBlock !== endBlock, startBlock, endBlock };
}

/** Only #RRGGBB colours reach the style of a mark. */
export function safeColor(color: string): string | null {
  return /^#[0-9A-Fa-f]{6}$/.test(color) ? color : null;
}

export function wrapRangeInMark(range: Range, color: string, id: string, debug = true): boolean {
  if (range.collapsed) {
    console.warn('[highlightUtils] Cannot apply highlight to collapsed range');
    return false;
  }
  try {
    const mark = document.createElement('span');
    mark.className = 'highlight-mark';
    const c = safeColor(color);
    if (c) mark.style.backgroundColor = c;
    mark.setAttribute('data-highlight-id', id);
    const common = range.commonAncestorContainer;
    const surroundable =
      common.nodeType === Node.TEXT_NODE ||
      range.startContainer === range.endContainer ||
      (range.startContainer.nodeType === Node.TEXT_NODE &&
        range.endContainer.nodeType === Node.TEXT_NODE &&
        range.startContainer.parentNode === range.endContainer.parentNode);
    if (surroundable) {
      try {
        range.surroundContents(mark);
        if (debug) console.debug('[highlightUtils] Surrounded range for', id);
        return true;
      } catch {
        /* fall through to extraction */
      }
    }
    const copy = range.cloneRange();
    const fragment = copy.extractContents();
    mark.appendChild(fragment);
    copy.insertNode(mark);
    if (debug) console.debug('[highlightUtils] Extracted and wrapped range for', id);
    return true;
  } catch (e) {
    console.error('[highlightUtils] Failed to apply highlight:', e);
    return false;
  }
}

export function applyHighlightToRange(range: Range, color: string, id: string, opts: { debug?: boolean } = {}): boolean {
  const debug = opts.debug ?? true;
  const cross = detectCrossBlockRange(range);
  if (cross.crosses && cross.startBlock) {
    if (debug) console.debug('[highlightUtils] Limiting highlight to first block only to avoid invalid HTML structure');
    const limited = document.createRange();
    limited.setStart(range.startContainer, range.startOffset);
    const texts = textNodes(cross.startBlock);
    if (texts.length) limited.setEnd(texts[texts.length - 1], texts[texts.length - 1].data.length);
    else limited.setEnd(cross.startBlock, cross.startBlock.childNodes.length);
    return wrapRangeInMark(limited, color, id, debug);
  }
  return wrapRangeInMark(range, color, id, debug);
}

export function clearHighlightMarks(root: Element): void {
  for (const mark of [...root.querySelectorAll('.highlight-mark')]) {
    while (mark.firstChild) mark.parentNode?.insertBefore(mark.firstChild, mark);
    mark.remove();
  }
  root.normalize();
}

export function applyHighlight(root: Element, h: DrawableHighlight, opts: { debug?: boolean } = {}): boolean {
  const selector: QuoteSelector = { exact: h.text };
  if (h.prefix) selector.prefix = h.prefix;
  if (h.suffix) selector.suffix = h.suffix;
  const range = findQuoteRange(root, selector);
  if (!range) {
    console.warn('[highlightUtils] Could not find range for highlight:', h.id);
    return false;
  }
  return applyHighlightToRange(range, h.color, h.id, opts);
}

// Turning a text selection in an article into a new highlight: what the renderer reports, where the
// colour toolbar goes, and the input stored for the chosen colour.
import type { CreateHighlightInput } from './native/types';
import { getQuoteContext } from './highlightUtils';

export interface HighlightColor {
  name: string;
  value: string;
}

export const HIGHLIGHT_COLORS: HighlightColor[] = [
  { name: 'Yellow', value: '#FFEB3B' },
  { name: 'Green', value: '#4CAF50' },
  { name: 'Blue', value: '#2196F3' },
  { name: 'Pink', value: '#E91E63' },
  { name: 'Orange', value: '#FF9800' },
];
export const DEFAULT_HIGHLIGHT_COLOR = HIGHLIGHT_COLORS[0].value;

export interface TextSelectionInfo {
  text: string;
  range: Range;
  rect: DOMRect;
  context: string;
}

const CONTEXT_MAX = 200;
const CONTEXT_LEAD = 50;

function nodeEnd(node: Node): number {
  return node.nodeType === Node.TEXT_NODE ? (node as Text).data.length : node.childNodes.length;
}

/** The text around a selection: its start and end nodes whole, cut to 200 characters around the text. */
export function selectionContext(range: Range, text: string): string {
  const wide = range.cloneRange();
  wide.setStart(range.startContainer, 0);
  wide.setEnd(range.endContainer, nodeEnd(range.endContainer));
  const around = wide.toString();
  if (around.length <= CONTEXT_MAX) return around;
  const at = around.indexOf(text);
  const start = at < 0 ? 0 : Math.max(0, at - CONTEXT_LEAD);
  return around.slice(start, Math.min(start + CONTEXT_MAX, around.length));
}

/** The selection record for the current document selection, or null when nothing non-blank is selected. */
export function readSelection(selection: Selection | null): TextSelectionInfo | null {
  if (!selection || selection.rangeCount === 0) return null;
  const text = selection.toString().trim();
  if (!text) return null;
  const range = selection.getRangeAt(0);
  return { text, range, rect: range.getBoundingClientRect(), context: selectionContext(range, text) };
}

export interface Box {
  top: number;
  left: number;
  right: number;
  bottom: number;
}
export interface ScrollBox {
  rect: Box;
  scrollTop: number;
  clientWidth: number;
  clientHeight: number;
}

const BAR_WIDTH = 140;
const BAR_HEIGHT = 40;
const HALF = BAR_WIDTH / 2;
const EDGE = 10;
const GAP = 8;

/** The toolbar's place inside the scrolling element's content, below the selection or above it. */
export function toolbarPosition(sel: Box, box: ScrollBox): { top: number; left: number } {
  const c = box.rect;
  let top = sel.bottom - c.top + box.scrollTop + GAP;
  let left = (sel.left + sel.right) / 2 - c.left - HALF;
  if (sel.right + HALF > c.right - EDGE) left = sel.right - c.left - BAR_WIDTH;
  else if (sel.left - HALF < c.left + EDGE) left = sel.left - c.left;
  left = Math.min(Math.max(left, EDGE), box.clientWidth - BAR_WIDTH - EDGE);
  if (top + BAR_HEIGHT > box.scrollTop + box.clientHeight) top = sel.top - c.top + box.scrollTop - BAR_HEIGHT - GAP;
  return { top, left };
}

/** The stored form of a selection inside the article root, with its offsets in the root's text. */
export function creationInput(root: Element, sel: TextSelectionInfo, articleId: string, color: string): CreateHighlightInput {
  const full = root.textContent ?? '';
  const before = document.createRange();
  before.setStart(root, 0);
  before.setEnd(sel.range.startContainer, sel.range.startOffset);
  const raw = sel.range.toString();
  const offset = before.toString().length + (raw.length - raw.trimStart().length);
  const { prefix, suffix } = getQuoteContext(full, sel.text, offset);
  return {
    article_id: articleId,
    text: sel.text,
    prefix,
    suffix,
    context: sel.context,
    color,
    start_offset: offset,
    end_offset: offset + sel.text.length,
  };
}

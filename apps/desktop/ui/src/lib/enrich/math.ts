// TeX formulas in article text, typeset by KaTeX. Loaded with KaTeX and its style rules.
import katex from 'katex';
import 'katex/dist/katex.min.css';

export interface Formula {
  source: string;
  display: boolean;
}
export type Piece = string | Formula;

const PATTERNS: { re: RegExp; display: boolean; check?: (f: string) => boolean }[] = [
  { re: /\\\[([\s\S]+?)\\\]/g, display: true },
  { re: /\$\$([\s\S]+?)\$\$/g, display: true },
  { re: /\\\(([\s\S]+?)\\\)/g, display: false },
  {
    re: /\$([^\s$][^$]*?)\$/g,
    display: false,
    // A price pair ($5 and $10) is text: a digit first and no TeX markup.
    check: (f) => !(/^[0-9]/.test(f) && !/[\\{}]/.test(f)),
  },
];

/** Splits a text into plain runs and formulas, patterns applied in order to what is left over. */
export function splitFormulas(text: string): Piece[] {
  let pieces: Piece[] = [text];
  for (const p of PATTERNS) {
    const next: Piece[] = [];
    for (const piece of pieces) {
      if (typeof piece !== 'string') {
        next.push(piece);
        continue;
      }
      let last = 0;
      for (const m of piece.matchAll(p.re)) {
        if (p.check && !p.check(m[1])) continue;
        if (m.index! > last) next.push(piece.slice(last, m.index));
        next.push({ source: m[1].trim(), display: p.display });
        last = m.index! + m[0].length;
      }
      if (last < piece.length) next.push(piece.slice(last));
    }
    pieces = next;
  }
  return pieces;
}

/** Replaces every text node that holds a formula (outside code, pre and earlier output) by the typeset run. */
export function typeset(root: HTMLElement): void {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = n.nodeValue ?? '';
    if (t.includes('$') || t.includes('\\[') || t.includes('\\(')) nodes.push(n as Text);
  }
  for (const node of nodes) {
    const parent = node.parentElement;
    if (!parent || parent.closest('.katex, code, pre')) continue;
    const pieces = splitFormulas(node.nodeValue ?? '');
    if (!pieces.some((p) => typeof p !== 'string')) continue;
    const span = document.createElement('span');
    let rendered = false;
    for (const p of pieces) {
      if (typeof p === 'string') {
        span.appendChild(document.createTextNode(p));
        continue;
      }
      try {
        const holder = document.createElement('span');
        katex.render(p.source, holder, { displayMode: p.display, throwOnError: false, strict: false, trust: false });
        span.append(...holder.childNodes);
        rendered = true;
      } catch {
        const open = p.display ? '$$' : '$';
        span.appendChild(document.createTextNode(open + p.source + open));
      }
    }
    if (rendered) parent.replaceChild(span, node);
  }
}

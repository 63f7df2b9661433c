// The steps that turn stored article HTML into the reader's markup: escaped-content decoding,
// sanitising, TeX math, highlighted code, diagrams and link handling. The three big libraries load
// lazily, at most once per page.
import DOMPurify from 'dompurify';
import { stripEventHandlers } from './eventHandlers';

/** Stored content without any of these tags is escaped text whose references are decoded first. */
export function decodeEscapedContent(html: string): string {
  if (html.includes('<p>') || html.includes('<div>') || html.includes('<h1>')) return html;
  // A textarea decodes character references exactly as the parser does in text, and never
  // interprets tags.
  const ta = document.createElement('textarea');
  ta.innerHTML = html.replace(/</g, '&lt;');
  return ta.value;
}

// Video embeds the reader may show; everything else in an iframe is dropped.
// (the page's frame policy admits these and no others).
const EMBED_HOSTS = ['www.youtube.com'];

export function isAllowedEmbed(src: string | null): boolean {
  if (!src) return false;
  try {
    const u = new URL(src, 'https://invalid.invalid/');
    return u.protocol === 'https:' && EMBED_HOSTS.includes(u.hostname);
  } catch {
    return false;
  }
}

let hooked = false;
function installHooks() {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook('uponSanitizeElement', (node, data) => {
    if (data.tagName === 'iframe' && !isAllowedEmbed((node as Element).getAttribute('src'))) {
      node.parentNode?.removeChild(node);
    }
  });
}

/** Article HTML as it may enter the page: no scripts, styles, forms, plugins or event handlers. */
export function sanitizeArticleHtml(html: string): string {
  installHooks();
  return DOMPurify.sanitize(stripEventHandlers(html), {
    ADD_TAGS: ['iframe'],
    ADD_ATTR: ['allowfullscreen', 'frameborder', 'data-pending-url', 'data-article-id'],
    FORBID_TAGS: ['style', 'link', 'meta', 'base', 'form', 'input', 'button', 'select', 'textarea', 'object', 'embed', 'script'],
    ALLOW_DATA_ATTR: true,
    // The asset protocol and data pictures are the page's own image sources.
    ALLOWED_URI_REGEXP: /^(?:(?:https?|mailto|asset|data|obsidian):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
  }) as string;
}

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

type Katex = typeof import('katex');
type Hljs = typeof import('highlight.js').default;
type Mermaid = typeof import('mermaid').default;

let katexLoad: Promise<Katex> | null = null;
let hljsLoad: Promise<Hljs> | null = null;
let mermaidLoad: Promise<Mermaid> | null = null;

export function loadKatex(): Promise<Katex> {
  katexLoad ??= Promise.all([import('katex'), import('katex/dist/katex.min.css')]).then(([k]) => (k.default ?? k) as Katex);
  return katexLoad;
}
export function loadHighlighter(): Promise<Hljs> {
  hljsLoad ??= Promise.all([import('highlight.js'), import('highlight.js/styles/atom-one-dark.css')]).then(([h]) => h.default);
  return hljsLoad;
}
export function loadMermaid(): Promise<Mermaid> {
  mermaidLoad ??= import('mermaid').then((m) => m.default);
  return mermaidLoad;
}

export async function typesetMath(root: HTMLElement): Promise<void> {
  const text = root.textContent ?? '';
  if (!/[$\\[(]/.test(text)) return;
  let katex: Katex;
  try {
    katex = await loadKatex();
  } catch (e) {
    console.warn('[ArticleContent] Failed to load KaTeX:', e);
    return;
  }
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

export async function highlightCode(root: HTMLElement): Promise<void> {
  const blocks = [...root.querySelectorAll<HTMLElement>('pre code')];
  if (blocks.length === 0) return;
  let hljs: Hljs;
  try {
    hljs = await loadHighlighter();
  } catch (e) {
    console.warn('[ArticleContent] Failed to load highlight.js:', e);
    return;
  }
  for (const block of blocks) {
    if (block.classList.contains('hljs')) continue;
    const m = /(?:language-|lang-)([A-Za-z0-9+-]+)/.exec(block.className);
    try {
      const code = block.textContent ?? '';
      const result =
        m && hljs.getLanguage(m[1])
          ? hljs.highlight(code, { language: m[1], ignoreIllegals: true })
          : hljs.highlightAuto(code);
      block.innerHTML = result.value; // the highlighter escapes the text it wraps
      block.classList.add('hljs');
    } catch {
      /* the block stays as it was */
    }
  }
}

export async function renderDiagrams(root: HTMLElement, articleId: string): Promise<void> {
  const blocks = [...root.querySelectorAll<HTMLElement>('code.language-mermaid')];
  if (blocks.length === 0) return;
  let mermaid: Mermaid;
  try {
    mermaid = await loadMermaid();
  } catch (e) {
    console.warn('[ArticleContent] Failed to load mermaid:', e);
    return;
  }
  mermaid.initialize({
    startOnLoad: false,
    theme: document.documentElement.classList.contains('dark') ? 'dark' : 'default',
    securityLevel: 'strict',
  });
  for (let i = 0; i < blocks.length; i++) {
    const code = blocks[i];
    try {
      const { svg } = await mermaid.render(`mermaid-${articleId}-${i}`, code.textContent ?? '');
      const box = document.createElement('div');
      box.className = 'mermaid-container';
      box.innerHTML = svg;
      const target = code.parentElement?.tagName === 'PRE' ? code.parentElement : code;
      target.replaceWith(box);
    } catch (e) {
      console.warn('[ArticleContent] Failed to render diagram:', e);
    }
  }
}

/** Where a click on an article link goes: a fragment in the page, an address to open, or nothing. */
export type LinkAction = { kind: 'fragment'; id: string } | { kind: 'open'; url: string } | { kind: 'none' };

export function linkAction(href: string | null, articleUrl: string | null): LinkAction {
  if (!href) return { kind: 'none' };
  if (href.startsWith('#')) return { kind: 'fragment', id: href.slice(1) };
  let resolved: URL;
  try {
    resolved = articleUrl ? new URL(href, articleUrl) : new URL(href);
  } catch {
    return { kind: 'none' };
  }
  // Only web addresses leave the page; every other scheme is refused.
  if (resolved.protocol !== 'http:' && resolved.protocol !== 'https:') return { kind: 'none' };
  return { kind: 'open', url: /^https?:\/\//i.test(href) ? href : resolved.href };
}

// The steps that turn stored article HTML into the reader's markup: escaped-content decoding,
// sanitising, TeX math, highlighted code, diagrams and link handling. The libraries behind the three
// enrichments come from enrichLibraries.
import DOMPurify from 'dompurify';
import { stripEventHandlers } from './eventHandlers';
import { loadCode, loadDiagrams, loadMath } from './enrichLibraries';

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

/**
 * Called by an enrichment just before it changes the markup. Answers false when the markup no longer
 * belongs to the rendering pass that started the enrichment, which then changes nothing.
 */
export type BeforeChange = () => boolean;

// Each enrichment first makes a cheap test on the markup, so an article that needs none of them
// loads none; the code that applies a library travels in the library's own chunk.

export async function typesetMath(root: HTMLElement, beforeChange: BeforeChange): Promise<void> {
  if (!/[$\\[(]/.test(root.textContent ?? '')) return;
  let math: Awaited<ReturnType<typeof loadMath>>;
  try {
    math = await loadMath();
  } catch (e) {
    console.warn('[ArticleContent] Failed to load KaTeX:', e);
    return;
  }
  if (beforeChange()) math.typeset(root);
}

export async function highlightCode(root: HTMLElement, beforeChange: BeforeChange): Promise<void> {
  const blocks = [...root.querySelectorAll<HTMLElement>('pre code')].filter((b) => !b.classList.contains('hljs'));
  if (blocks.length === 0) return;
  let code: Awaited<ReturnType<typeof loadCode>>;
  try {
    code = await loadCode();
  } catch (e) {
    console.warn('[ArticleContent] Failed to load highlight.js:', e);
    return;
  }
  await code.highlightBlocks(blocks, beforeChange);
}

export async function renderDiagrams(root: HTMLElement, articleId: string, beforeChange: BeforeChange): Promise<void> {
  const blocks = [...root.querySelectorAll<HTMLElement>('code.language-mermaid')];
  if (blocks.length === 0) return;
  let diagrams: Awaited<ReturnType<typeof loadDiagrams>>;
  try {
    diagrams = await loadDiagrams();
  } catch (e) {
    console.warn('[ArticleContent] Failed to load mermaid:', e);
    return;
  }
  await diagrams.renderBlocks(blocks, articleId, beforeChange);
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

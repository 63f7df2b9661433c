// Code blocks highlighted by highlight.js: the common languages come with this chunk, every other
// language the highlighter ships only when a block names one.
import hljs from 'highlight.js/lib/common';
import 'highlight.js/styles/atom-one-dark.css';
import type { BeforeChange } from '../articleRender';
import { blockText } from './blockText';

/** The language a code block names in its class ("language-x" or "lang-x"), if any. */
export function blockLanguage(className: string): string | null {
  return /(?:language-|lang-)([A-Za-z0-9+-]+)/.exec(className)?.[1] ?? null;
}

let allLanguages: Promise<unknown> | null = null;

/** Highlights the blocks in place; each gets the highlighter's block class. */
export async function highlightBlocks(blocks: HTMLElement[], beforeChange: BeforeChange): Promise<void> {
  const unknown = blocks.some((b) => {
    const lang = blockLanguage(b.className);
    // A diagram's source is drawn by the diagram step; it gets no language of its own.
    return lang !== null && lang !== 'mermaid' && !hljs.getLanguage(lang);
  });
  // The full set registers its languages on this same highlighter.
  if (unknown) {
    allLanguages ??= import('highlight.js');
    await allLanguages.catch((e) => console.warn('[ArticleContent] Failed to load the other highlight.js languages:', e));
  }
  if (!beforeChange()) return;
  for (const block of blocks) {
    const lang = blockLanguage(block.className);
    try {
      const code = blockText(block);
      const result =
        lang && hljs.getLanguage(lang) ? hljs.highlight(code, { language: lang, ignoreIllegals: true }) : hljs.highlightAuto(code);
      block.innerHTML = result.value; // the highlighter escapes the text it wraps
      block.classList.add('hljs');
    } catch {
      /* the block stays as it was */
    }
  }
}

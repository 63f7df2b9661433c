// Diagrams drawn by mermaid from "language-mermaid" code blocks.
import mermaid from 'mermaid';
import type { BeforeChange } from '../articleRender';
import { blockText } from './blockText';

/** Replaces each block (its pre when it has one) by a container holding the drawn diagram. */
export async function renderBlocks(blocks: HTMLElement[], articleId: string, beforeChange: BeforeChange): Promise<void> {
  mermaid.initialize({
    startOnLoad: false,
    theme: document.documentElement.classList.contains('dark') ? 'dark' : 'default',
    securityLevel: 'strict',
  });
  for (let i = 0; i < blocks.length; i++) {
    const code = blocks[i];
    try {
      const { svg } = await mermaid.render(`mermaid-${articleId}-${i}`, blockText(code));
      if (!beforeChange()) return;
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

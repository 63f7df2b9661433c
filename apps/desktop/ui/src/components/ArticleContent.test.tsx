import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/native/bridge', () => ({
  invoke: vi.fn(async (cmd: string) => (cmd === 'start_reading_session' ? '1' : null)),
  convertFileSrc: (p: string) => '/asset/' + encodeURIComponent(p),
  path: { join: async (...p: string[]) => p.join('/') },
  shell: { open: vi.fn() },
}));

// The typesetter arrives when the test says so; it draws each formula as a span of class "katex".
// The highlighter and the diagram renderer never arrive.
const katexArrives = vi.hoisted(() => {
  let release: () => void = () => {};
  const arrived = new Promise<void>((resolve) => (release = resolve));
  return { arrived, release: () => release() };
});
vi.mock('katex', async () => {
  await katexArrives.arrived;
  const render = (source: string, el: HTMLElement) => {
    el.innerHTML = `<span class="katex">[${source}]</span>`;
  };
  return { default: { render } };
});
vi.mock('../lib/enrich/code', () => ({ highlightBlocks: () => new Promise(() => {}) }));
vi.mock('../lib/enrich/diagrams', () => ({ renderBlocks: () => new Promise(() => {}) }));

import ArticleContent from './ArticleContent';
import type { Highlight } from '../lib/native/types';

const highlight = (text: string, prefix: string, suffix: string): Highlight => ({
  id: 'h1', article_id: '5', text, prefix, suffix, context: '', color: '#FFEB3B',
  start_offset: 0, end_offset: 0, created_at: '', article_title: '', feed_title: '',
});

describe('ArticleContent while the enrichment libraries load', () => {
  afterEach(() => vi.clearAllMocks());

  it('draws marks and opens the gallery at once, and draws the marks again over the typeset math', async () => {
    const html = '<p>Energy is $E=mc^2$ for a mass at rest.</p><pre><code class="language-js">let x = 1;</code></pre><p><img src="https://a.example/p.png"></p>';
    render(
      <ArticleContent articleId="5" contentHtml={html} summary={null} articleUrl={null} highlights={[highlight('E=mc', 'Energy is $', '^2$ for')]} />,
    );
    const content = await screen.findByTestId('article-content');
    // The mark splits the formula's text; the typesetter still finds the whole formula.
    await vi.waitFor(() => expect(content.querySelector('.highlight-mark')?.textContent).toBe('E=mc'));
    expect(content.querySelector('.katex')).toBeNull();

    fireEvent.doubleClick(content.querySelector('img')!);
    expect(screen.getByTestId('image-gallery')).toBeTruthy();

    await act(async () => katexArrives.release());
    await vi.waitFor(() => expect(content.querySelector('.katex')?.textContent).toBe('[E=mc^2]'));
    expect(content.querySelectorAll('.highlight-mark')).toHaveLength(1);
    expect(content.querySelector('.katex .highlight-mark')?.textContent).toBe('E=mc');
    expect(content.querySelector('code')?.classList.contains('hljs')).toBe(false);
  });
});

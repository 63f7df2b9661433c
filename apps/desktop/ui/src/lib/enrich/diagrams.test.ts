import { beforeEach, describe, expect, it, vi } from 'vitest';

const render = vi.fn(async (_id: string, _source: string) => ({ svg: '<svg></svg>' }));
vi.mock('mermaid', () => ({ default: { initialize: () => {}, render } }));

const { renderBlocks } = await import('./diagrams');

describe('diagrams', () => {
  beforeEach(() => render.mockClear());

  // A diagram's source whose lines are parted by `<br>` reaches mermaid line by line.
  it.each([
    ['<code class="language-mermaid">graph TD<br>  A--&gt;B<br/>  B--&gt;C</code>', 'graph TD\n  A-->B\n  B-->C'],
    ['<code class="language-mermaid">graph TD\n  A--&gt;B</code>', 'graph TD\n  A-->B'],
  ])('reads the source of %s', async (code, source) => {
    document.body.innerHTML = `<pre>${code}</pre>`;
    await renderBlocks([document.querySelector<HTMLElement>('code')!], 'a1', () => true);
    expect(render).toHaveBeenCalledWith('mermaid-a1-0', source);
    expect(document.querySelector('.mermaid-container')).not.toBeNull();
  });
});

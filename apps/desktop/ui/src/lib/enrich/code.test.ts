import { describe, expect, it } from 'vitest';
import hljs from 'highlight.js/lib/common';
import { blockText } from './blockText';
import { highlightBlocks } from './code';

const blocks = (...classes: string[]) => {
  document.body.innerHTML = classes.map((c) => `<pre><code class="${c}">main = putStrLn "hi" -- greet</code></pre>`).join('');
  return [...document.querySelectorAll<HTMLElement>('pre code')];
};

describe('code highlighting', () => {
  // The highlighter is one for the whole file: this case must come before one that fetches the rest.
  it('does not fetch the other languages for a diagram source', async () => {
    const [diagram] = blocks('language-mermaid');
    await highlightBlocks([diagram], () => true);
    expect(diagram.classList.contains('hljs')).toBe(true);
    expect(hljs.getLanguage('haskell')).toBeUndefined();
  });

  it('highlights a language outside the common set once the rest arrive', async () => {
    const [rare, unknown] = blocks('language-haskell', 'language-nosuchlang');
    await highlightBlocks([rare, unknown], () => true);
    expect(rare.querySelector('.hljs-comment')?.textContent).toBe('-- greet');
    expect(rare.classList.contains('hljs')).toBe(true);
    // Unknown names fall back to automatic detection; the text stays the same either way.
    expect(unknown.classList.contains('hljs')).toBe(true);
    expect(unknown.textContent).toBe('main = putStrLn "hi" -- greet');
  }, 30000); // the full language set takes a few seconds to load on a busy machine

  // Feeds often part a block's lines with `<br>`: the highlighted block keeps each line, as the
  // page showed it before, and a block without one keeps its text as it was.
  it.each([
    ['a language named', '<code class="language-js">const a = 1;<br>const b = 2;</code>', 'const a = 1;\nconst b = 2;'],
    ['no language named', '<code>const a = 1;<br>const b = 2;</code>', 'const a = 1;\nconst b = 2;'],
    ['a self-closing br', '<code>a();<br/>b();</code>', 'a();\nb();'],
    ["inside a highlighter's span", '<code><span class="hljs-comment">// a<br></span>b();</code>', '// a\nb();'],
    ['several in a row', '<code>a();<br><br><br>b();</code>', 'a();\n\n\nb();'],
    ['before a line break of the text', '<code>a();<br>\nb();</code>', 'a();\n\nb();'],
    ['none', '<code>a();\n  b();</code>', 'a();\n  b();'],
    // A highlighter's lines in blocks of their own stand on lines of their own too.
    ['lines in divs', '<code class="language-c"><div>int main() {</div><div>  return 0;</div><div>}</div></code>', 'int main() {\n  return 0;\n}'],
    ['an attribute in a div', '<code><div class="code-attribute">#[repr(C)]</div>pub struct S;</code>', '#[repr(C)]\npub struct S;'],
  ])('keeps the lines parted by br: %s', async (_, code, lines) => {
    document.body.innerHTML = `<pre>${code}</pre>`;
    const block = document.querySelector<HTMLElement>('pre code')!;
    await highlightBlocks([block], () => true);
    expect(block.classList.contains('hljs')).toBe(true);
    expect(block.textContent).toBe(lines);
  });

  it('changes nothing for a pass that is no longer current', async () => {
    const [block] = blocks('language-js');
    await highlightBlocks([block], () => false);
    expect(block.innerHTML).toBe('main = putStrLn "hi" -- greet');
    expect(block.classList.contains('hljs')).toBe(false);
  });

  // The text is read in one walk: blocks that end together, blocks deep in inline marks and
  // long listings read as the lines they show.
  const deep = (n: number, inner: string) => '<span>'.repeat(n) + inner + '</span>'.repeat(n);
  it.each([
    ['blocks ending together', '<div><div><div>a</div></div></div>b', 'a\nb'],
    ['a block in inline marks', '<span><b><div>a</div></b></span>b', 'a\nb'],
    ['a br after nested blocks', '<div><div>a</div></div><br>b', 'a\nb'],
    ['empty blocks', '<div></div><div></div>a<div></div>b', 'a\nb'],
    ['line breaks of the text beside a block', 'a\n<div>b</div>\n\nc', 'a\nb\n\n\nc'],
    ['a block deep in marks', deep(400, '<div>a</div>') + 'b' + deep(400, '<div>c</div>'), 'a\nb\nc'],
    ['ten thousand lines in divs', Array.from({ length: 10000 }, (_, i) => `<div>line ${i}</div>`).join(''),
      Array.from({ length: 10000 }, (_, i) => `line ${i}`).join('\n')],
    ['ten thousand lines in items', '<ol>' + Array.from({ length: 10000 }, (_, i) => `<li>${i}</li>`).join('') + '</ol>',
      Array.from({ length: 10000 }, (_, i) => `${i}`).join('\n')],
  ])('reads the lines of %s', (_, code, lines) => {
    document.body.innerHTML = `<pre><code>${code}</code></pre>`;
    expect(blockText(document.querySelector('code')!)).toBe(lines);
  });
});

// A code block's text as the page shows it: feeds and blogs often part the lines of a block with
// `<br>` rather than line breaks, and highlighters put lines in blocks of their own (`<div>`);
// `textContent` reads both as nothing.

const BLOCKS =
  'p, div, section, article, header, footer, main, aside, nav, figure, figcaption, address, details, summary, dl, dt, dd, form, fieldset, center, hgroup, li, tr, pre';
const blockNames = new Set(BLOCKS.split(', '));

/**
 * The block's text: each `<br>` in it a line break beside those its text already holds, and each
 * block in it on lines of its own.
 */
export function blockText(block: Element): string {
  if (!block.querySelector('br, ' + BLOCKS)) return block.textContent ?? '';
  let text = '';
  let pending = false; // a block ended: what follows starts a new line
  const newLine = () => {
    if (text && !text.endsWith('\n')) text += '\n';
  };
  const walk = (node: Node) => {
    for (let c = node.firstChild; c; c = c.nextSibling) {
      if (c.nodeType === Node.TEXT_NODE) {
        const data = (c as Text).data;
        if (!data) continue;
        if (pending) newLine();
        pending = false;
        text += data;
      } else if (c.nodeType === Node.ELEMENT_NODE) {
        const name = (c as Element).localName;
        if (name === 'br') {
          text += '\n';
          pending = false;
          continue;
        }
        const isBlock = blockNames.has(name);
        if (isBlock) newLine();
        walk(c);
        if (isBlock) pending = true;
      }
    }
  };
  walk(block);
  return text;
}

// A code block's text as the page shows it: feeds and blogs often part the lines of a block with
// `<br>` rather than line breaks, and highlighters put lines in blocks of their own (`<div>`);
// `textContent` reads both as nothing.

const BLOCKS =
  'p, div, section, article, header, footer, main, aside, nav, figure, figcaption, address, details, summary, dl, dt, dd, form, fieldset, center, hgroup, li, tr, pre';
const blockNames = new Set(BLOCKS.split(', '));

/**
 * The block's text: each `<br>` in it a line break beside those its text already holds, and each
 * block in it on lines of its own.
 *
 * Read in one walk, in time linear in the block: only the last character written is kept to
 * tell whether a line is open (asking the text so far whether it ends with a line break reads
 * all of it again each time), and the walk keeps no stack of calls, however deep the block nests.
 */
export function blockText(block: Element): string {
  if (!block.querySelector('br, ' + BLOCKS)) return block.textContent ?? '';
  let text = '';
  let last = ''; // the last character of the text; none yet
  let pending = false; // a block ended: what follows starts a new line
  const newLine = () => {
    if (last && last !== '\n') {
      text += '\n';
      last = '\n';
    }
  };
  const blocks: boolean[] = []; // for each element entered on the way down, whether it is a block
  let c: Node | null = block.firstChild;
  while (c) {
    if (c.nodeType === Node.TEXT_NODE) {
      const data = (c as Text).data;
      if (data) {
        if (pending) newLine();
        pending = false;
        text += data;
        last = data[data.length - 1];
      }
    } else if (c.nodeType === Node.ELEMENT_NODE) {
      const name = (c as Element).localName;
      if (name === 'br') {
        text += '\n';
        last = '\n';
        pending = false;
      } else {
        const isBlock = blockNames.has(name);
        if (isBlock) newLine();
        if (c.firstChild) {
          blocks.push(isBlock);
          c = c.firstChild;
          continue;
        }
        if (isBlock) pending = true;
      }
    }
    // On to the next node: each block left on the way up ends here.
    let next: Node | null = null;
    while (c !== block && !(next = c.nextSibling)) {
      c = c.parentNode as Node;
      if (blocks.pop()) pending = true;
    }
    c = next;
  }
  return text;
}

// A code block's text as the page shows it: feeds and blogs often part the lines of a block with
// `<br>` rather than line breaks, and `textContent` reads a `<br>` as nothing.

/** The block's text, each `<br>` in it a line break beside those its text already holds. */
export function blockText(block: Element): string {
  if (!block.querySelector('br')) return block.textContent ?? '';
  let text = '';
  const walker = block.ownerDocument.createTreeWalker(block, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeType === Node.TEXT_NODE) text += (n as Text).data;
    else if ((n as Element).localName === 'br') text += '\n';
  }
  return text;
}

// Article markup loses its event-handler attributes (onerror, onclick, ...) before anything parses it.
// The web view checks an inline handler against the page's content policy as soon as a parser creates
// the attribute, even in an inert document that will never run it, and reports every refusal; the
// sanitiser's own parse and the summary's text extraction would otherwise trip that check for every
// article that carries such an attribute.

// Elements whose content the HTML parser reads as text, up to their end tag.
const RAW_TEXT = new Set(['script', 'style', 'textarea', 'title', 'xmp', 'iframe', 'noembed', 'noframes', 'noscript', 'plaintext']);
const isSpace = (c: string) => c === ' ' || c === '\t' || c === '\n' || c === '\f' || c === '\r';
const isLetter = (c: string) => (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');

/** The markup with every attribute whose name begins with "on" removed from its start tags. */
export function stripEventHandlers(html: string): string {
  let out = '';
  let i = 0;
  const n = html.length;
  let lower: string | null = null;
  const copyTo = (end: number) => {
    out += html.slice(i, end);
    i = end;
  };
  while (i < n) {
    const lt = html.indexOf('<', i);
    if (lt < 0 || lt + 1 >= n) break;
    copyTo(lt);
    const next = html[lt + 1];
    if (html.startsWith('<!--', lt)) {
      const end = html.indexOf('-->', lt + 4);
      copyTo(end < 0 ? n : end + 3);
      continue;
    }
    if (next === '!' || next === '?' || next === '/') {
      const end = html.indexOf('>', lt);
      copyTo(end < 0 ? n : end + 1);
      continue;
    }
    if (!isLetter(next)) {
      copyTo(lt + 1);
      continue;
    }
    // A start tag: its name, then attributes as the tokenizer splits them.
    let j = lt + 1;
    while (j < n && !isSpace(html[j]) && html[j] !== '/' && html[j] !== '>') j++;
    const name = html.slice(lt + 1, j).toLowerCase();
    copyTo(j);
    while (i < n && html[i] !== '>') {
      if (isSpace(html[i]) || html[i] === '/') {
        copyTo(i + 1);
        continue;
      }
      const start = i;
      let k = i + 1; // a leading "=" belongs to the name
      while (k < n && !isSpace(html[k]) && html[k] !== '/' && html[k] !== '>' && html[k] !== '=') k++;
      const attr = html.slice(start, k);
      let end = k;
      let s = k;
      while (s < n && isSpace(html[s])) s++;
      if (html[s] === '=') {
        s++;
        while (s < n && isSpace(html[s])) s++;
        const q = html[s];
        if (q === '"' || q === "'") {
          const close = html.indexOf(q, s + 1);
          end = close < 0 ? n : close + 1;
        } else {
          end = s;
          while (end < n && !isSpace(html[end]) && html[end] !== '>') end++;
        }
      }
      if (/^on/i.test(attr)) i = end;
      else copyTo(end);
    }
    copyTo(Math.min(i + 1, n));
    if (RAW_TEXT.has(name)) {
      lower ??= html.toLowerCase();
      const close = lower.indexOf('</' + name, i);
      copyTo(close < 0 ? n : close);
    }
  }
  return out + html.slice(i);
}

// The image tags of article markup, read as the HTML tokenizer reads them and by the same rules
// as the native side's reading (src/articles/image_candidates.cpp): attribute names in any case,
// a name never found inside another (`data-src` is not `src`), values quoted or not, the first of
// two attributes of one name. A lazy-loaded image, whose script would have copied its address
// from a data- attribute into `src`, is read as that address.

export interface TagAttribute {
  begin: number; // its name's first character, in the tag's text
  nameEnd: number;
  valueBegin: number; // -1 when it has no value
  valueEnd: number;
  end: number; // after its value (and the closing quote)
}

export interface ImageTag {
  start: number; // where "<img" stands in the markup
  text: string; // "<img" up to after its ">"
  attributes: TagAttribute[];
  src: number; // index of its `src` attribute, or -1
  source: number; // index of the attribute holding the image's address, or -1
  address: string; // the address as written there
}

const isSpace = (c: string) => c === ' ' || c === '\t' || c === '\n' || c === '\f' || c === '\r';
const fold = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
const trim = (s: string) => s.replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, '');

/** Reads the attributes of a start tag from pos (after its name); answers the offset after its ">", or -1. */
function readAttributes(text: string, pos: number, on: (a: TagAttribute) => void): number {
  const n = text.length;
  for (;;) {
    while (pos < n && (isSpace(text[pos]) || text[pos] === '/')) {
      if (text[pos] === '/' && text[pos + 1] === '>') return pos + 2;
      ++pos;
    }
    if (pos >= n) return -1;
    if (text[pos] === '>') return pos + 1;
    const a: TagAttribute = { begin: pos++, nameEnd: 0, valueBegin: -1, valueEnd: -1, end: 0 };
    while (pos < n && !isSpace(text[pos]) && text[pos] !== '/' && text[pos] !== '>' && text[pos] !== '=') ++pos;
    a.nameEnd = a.end = pos;
    let p = pos;
    while (p < n && isSpace(text[p])) ++p;
    if (p < n && text[p] === '=') {
      ++p;
      while (p < n && isSpace(text[p])) ++p;
      if (p >= n) return -1;
      if (text[p] === '"' || text[p] === "'") {
        const close = text.indexOf(text[p], p + 1);
        if (close < 0) return -1;
        a.valueBegin = p + 1;
        a.valueEnd = close;
        pos = close + 1;
      } else {
        a.valueBegin = p;
        while (p < n && !isSpace(text[p]) && text[p] !== '>') ++p;
        a.valueEnd = pos = p;
      }
      a.end = pos;
    }
    on(a);
  }
}

const standsIn = (value: string) => {
  const v = trim(value);
  return v === '' || fold(v.slice(0, 5)) === 'data:';
};
const holdsPlaceholder = (value: string) => value.startsWith('{{img:') || value.startsWith('{{asset:');

/** The candidate of a srcset list with the largest width or density; widths outrank densities. */
export function bestCandidate(list: string): string {
  let best = '';
  let bestSize = -1;
  let bestWidth = false;
  let pos = 0;
  const n = list.length;
  while (pos < n) {
    while (pos < n && (isSpace(list[pos]) || list[pos] === ',')) ++pos;
    if (pos >= n) break;
    let urlEnd = pos;
    while (urlEnd < n && !isSpace(list[urlEnd])) ++urlEnd;
    let url = list.slice(pos, urlEnd);
    let descriptor = '';
    pos = urlEnd;
    if (url.endsWith(',')) {
      url = url.replace(/,+$/, '');
    } else {
      const d = pos;
      let parens = 0;
      while (pos < n && (parens > 0 || list[pos] !== ',')) {
        if (list[pos] === '(') ++parens;
        else if (list[pos] === ')' && parens > 0) --parens;
        ++pos;
      }
      descriptor = trim(list.slice(d, pos));
    }
    if (!url) continue;
    let size = 1;
    let width = false;
    const last = descriptor.slice(-1);
    if (last && 'wWxX'.includes(last)) {
      width = last === 'w' || last === 'W';
      size = parseFloat(descriptor.slice(0, -1)) || 0;
    }
    if (!best || (width && !bestWidth) || (width === bestWidth && size > bestSize)) {
      best = url;
      bestSize = size;
      bestWidth = width;
    }
  }
  return best;
}

export function attributeValue(tag: ImageTag, a: TagAttribute): string {
  return a.valueBegin < 0 ? '' : tag.text.slice(a.valueBegin, a.valueEnd);
}

function readSource(tag: ImageTag): void {
  const indexOf = (name: string) => tag.attributes.findIndex((a) => fold(tag.text.slice(a.begin, a.nameEnd)) === name);
  tag.src = indexOf('src');
  const src = tag.src < 0 ? '' : attributeValue(tag, tag.attributes[tag.src]);
  const cls = indexOf('class');
  const lazyClass = cls >= 0 && fold(attributeValue(tag, tag.attributes[cls])).includes('lazy');
  // A placeholder of ours in `src` is where the rewrite put the address: it is the source.
  if (tag.src < 0 || standsIn(src) || (lazyClass && !holdsPlaceholder(src))) {
    for (const name of ['data-src', 'data-lazy-src', 'data-original', 'data-srcset']) {
      const i = indexOf(name);
      if (i < 0) continue;
      const value = attributeValue(tag, tag.attributes[i]);
      const v = name === 'data-srcset' ? bestCandidate(value) : trim(value);
      if (standsIn(v)) continue;
      tag.source = i;
      tag.address = v;
      return;
    }
  }
  if (tag.src >= 0) {
    tag.source = tag.src;
    tag.address = src;
  }
}

/** The image tags of the markup in order (none inside a comment). */
export function readImageTags(html: string): ImageTag[] {
  const tags: ImageTag[] = [];
  const n = html.length;
  let pos = 0;
  while (pos < n) {
    const lt = html.indexOf('<', pos);
    if (lt < 0) break;
    pos = lt + 1;
    if (html.startsWith('<!--', lt)) {
      const close = html.indexOf('-->', lt + 4);
      pos = close < 0 ? n : close + 3;
      continue;
    }
    if (lt + 4 >= n || fold(html.slice(lt + 1, lt + 4)) !== 'img') continue;
    const c = html[lt + 4];
    if (!isSpace(c) && c !== '/' && c !== '>') continue;
    // Offsets are read in the whole markup and kept relative to the tag.
    const attributes: TagAttribute[] = [];
    const seen = new Set<string>();
    const end = readAttributes(html, lt + 4, (a) => {
      const name = fold(html.slice(a.begin, a.nameEnd));
      if (seen.has(name)) return;
      seen.add(name);
      attributes.push({
        begin: a.begin - lt,
        nameEnd: a.nameEnd - lt,
        valueBegin: a.valueBegin < 0 ? -1 : a.valueBegin - lt,
        valueEnd: a.valueEnd < 0 ? -1 : a.valueEnd - lt,
        end: a.end - lt,
      });
    });
    if (end < 0) break;
    const tag: ImageTag = { start: lt, text: html.slice(lt, end), attributes, src: -1, source: -1, address: '' };
    readSource(tag);
    tags.push(tag);
    pos = end;
  }
  return tags;
}

/** The tag with its `src` holding value in double quotes, then extra; every other character stays. */
export function withSource(tag: ImageTag, value: string, extra = ''): string {
  if (tag.src < 0) return tag.text.slice(0, 4) + ` src="${value}"${extra}` + tag.text.slice(4);
  const a = tag.attributes[tag.src];
  return tag.text.slice(0, a.nameEnd) + `="${value}"` + extra + tag.text.slice(a.end);
}

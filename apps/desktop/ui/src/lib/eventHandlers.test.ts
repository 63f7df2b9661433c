import { describe, expect, it } from 'vitest';
import { stripEventHandlers } from './eventHandlers';

describe('stripEventHandlers', () => {
  it.each([
    ['double, single and unquoted values', `<img src="a" onerror="x()"><b onclick='y()'>t</b><i ONMOUSEOVER=z()>u</i>`, `<img src="a" ><b >t</b><i >u</i>`],
    ['after a slash and without spaces', '<img/src="a"/onerror=x()>', '<img/src="a"/>'],
    ['an unquoted value runs to the next space', '<img onerror=x()/src="a" alt=b>', '<img  alt=b>'],
    ['a quoted ">" does not end the tag', '<a title="1 > 0" onclick="x()" href="#h">k</a>', '<a title="1 > 0"  href="#h">k</a>'],
    ['a handler without a value', '<p onload class="c">t</p>', '<p  class="c">t</p>'],
    ['names that only contain "on" stay', '<td colspan="2" data-on="1" icon="i">t</td>', '<td colspan="2" data-on="1" icon="i">t</td>'],
    ['text, comments and end tags stay as written', 'a < b onclick=1 <!-- <img onerror=x> --> </p onclick=1>', 'a < b onclick=1 <!-- <img onerror=x> --> </p onclick=1>'],
    ['raw text stays up to its end tag', '<script>if (a <b onload=1) {}</script><p onclick=x>t</p>', '<script>if (a <b onload=1) {}</script><p >t</p>'],
    ['an unfinished tag loses the handler too', '<img src=a onerror="x', '<img src=a '],
  ])('%s', (_what, html, want) => expect(stripEventHandlers(html)).toBe(want));

  it('leaves markup without tags alone', () => expect(stripEventHandlers('plain <text')).toBe('plain <text'));
});

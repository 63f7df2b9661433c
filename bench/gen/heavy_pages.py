#!/usr/bin/env python3
"""Writes bench pages shaped like heavy news and blog pages: about 1 MB each, with large
inline style and script blocks (script escape sections included), navigation, comments,
inline SVG icons and noscript fallbacks around one long article. Deterministic per seed.
Usage: heavy_pages.py OUT_DIR [COUNT]"""
import os
import random
import sys

WORDS = ("the of and to in a is that for it as was with be by on not he this are or his from at "
         "which but have an they you were her she there been one all we their has would when if "
         "more who will no out so said what up its about than into them can only other time new "
         "some could these two may first then do any like my now over such our man me even most "
         "made after also did many before must through back years where much your way well down").split()


def words(r, n):
    return " ".join(r.choice(WORDS) for _ in range(n))


def style_block(r, size):
    rules = []
    while sum(map(len, rules)) < size:
        cls = "c" + str(r.randrange(100000))
        rules.append(f".{cls} > .x-{r.randrange(999)}:hover{{color:#{r.randrange(16**6):06x};"
                     f"margin:{r.randrange(40)}px {r.randrange(40)}px;font:{r.randrange(9, 30)}px/1.4 sans-serif}}\n")
    return "<style>" + "".join(rules) + "</style>\n"


def script_block(r, size):
    parts = ["<script>"]
    n = 0
    while n < size:
        k = r.randrange(6)
        if k == 0:
            s = f'document.write("<scr"+"ipt src=\\"/a{r.randrange(99)}.js\\"></scr"+"ipt>");\n'
        elif k == 1:
            s = f'var h{r.randrange(9999)} = "<div class=\\"p\\">{words(r, 6)}</div>";\n'
        elif k == 2:
            s = "<!-- if (a < b && c > d) { x = '<script>y</script>'; } -->\n"
        else:
            s = (f"function f{r.randrange(99999)}(a,b){{for(var i=0;i<a.length;i++){{b[i]=a[i]*{r.randrange(99)}"
                 f"+'{words(r, 3)}';}}return b;}}\n")
        parts.append(s)
        n += len(s)
    parts.append("</script>\n")
    return "".join(parts)


def icon(r):
    return (f'<svg viewBox="0 0 24 24" width="16"><path d="M{r.randrange(24)} {r.randrange(24)}l4 4"/>'
            f'<style>.i{{fill:red}}</style></svg>')


def nav(r):
    items = "".join(f'<li class="menu-item"><a href="/s/{r.randrange(999)}">{words(r, 2)}</a></li>'
                    for _ in range(r.randrange(10, 40)))
    return f'<nav class="site-nav"><ul>{items}</ul></nav>\n'


def article(r, paragraphs):
    out = [f'<article class="post-body"><h1>{words(r, 8)}</h1>']
    for i in range(paragraphs):
        out.append(f"<p>{words(r, r.randrange(30, 120))} <a href=\"/n/{i}\">{words(r, 3)}</a>, "
                   f"<em>{words(r, 4)}</em>.</p>\n")
        if i % 7 == 3:
            out.append(f'<figure><img src="/img/{i}.jpg" alt="{words(r, 3)}"><figcaption>{words(r, 9)}'
                       f"</figcaption></figure>\n")
        if i % 11 == 5:
            out.append(script_block(r, 2000))
    out.append("</article>\n")
    return "".join(out)


def comments(r, n):
    return "".join(f'<div class="comment"><p>{words(r, r.randrange(10, 50))}</p>'
                   f'<a href="/reply/{i}">reply</a></div>\n' for i in range(n))


def page(seed, target):
    r = random.Random(seed)
    head = ["<!DOCTYPE html><html><head><meta charset=utf-8><title>", words(r, 6), "</title>\n"]
    head += [style_block(r, r.randrange(20000, 80000)) for _ in range(r.randrange(3, 10))]
    head += [script_block(r, r.randrange(10000, 60000)) for _ in range(r.randrange(3, 8))]
    body = ["</head><body>", nav(r), icon(r) * r.randrange(1, 5), article(r, r.randrange(25, 80)),
            '<noscript><img src="/pixel.gif"></noscript>', comments(r, r.randrange(20, 200))]
    tail = []
    size = sum(map(len, head + body))
    while size < target:
        chunk = script_block(r, 30000) if r.random() < 0.5 else style_block(r, 20000)
        tail.append(chunk)
        size += len(chunk)
    return "".join(head + body + tail) + "</body></html>\n"


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    os.makedirs(out, exist_ok=True)
    for i in range(count):
        with open(os.path.join(out, f"heavy-{i:02d}.html"), "w") as f:
            f.write(page(i, 1_000_000))


if __name__ == "__main__":
    main()

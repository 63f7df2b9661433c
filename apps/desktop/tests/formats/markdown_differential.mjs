// Reads a JSON list of {name, html, markdown} (an article's HTML and the note written for it),
// renders each Markdown as a note viewer does (markdown-it, raw HTML on, GFM tables) and reads
// both documents the way a person reads them: the text (its words running on across the edges of
// inline elements), the links (target and text), the images (source and alternative text) and
// the code blocks. Prints a JSON list of every difference,
// {name, what, html, markdown}: what is "text", "links", "images" or "code", and the two sides
// are the stretches where the lists part, with two items before.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

import { separating } from "./reading.mjs";

const require = createRequire(new URL("../../ui/package.json", import.meta.url));
const MarkdownIt = require("markdown-it");
// jsdom's own parser, with scripting on as the program parses: a `noscript` holds text only.
const { parse } = require("parse5");

const md = new MarkdownIt({ html: true, linkify: false });
// Addresses as the note holds them: the reader's own percent-encoding would make an address
// written as another (`%28` for `(`) look the same.
md.normalizeLink = (url) => url;

// What the converter leaves out of a note on purpose: no content a reader reads.
const dropped = new Set(["script", "style", "noscript", "template", "head", "title", "iframe", "object", "embed",
  "svg", "math", "canvas", "audio", "video", "select", "button", "input", "textarea", "meta", "link"]);

const words = (s) => s.split(/\s+/).filter(Boolean);
const attribute = (el, name) => el.attrs.find((a) => a.name === name)?.value;
const textOf = (node) =>
  node.nodeName === "#text" ? node.value : (node.childNodes || []).map(textOf).join("");
// A code block's text as a browser shows it: a `<br>` in it parts two lines too, and a block in
// it stands on lines of its own.
const codeBlocks = new Set(["p", "div", "section", "article", "header", "footer", "main", "aside", "nav", "figure",
  "figcaption", "address", "details", "summary", "dl", "dt", "dd", "form", "fieldset", "center", "hgroup", "li", "tr", "pre"]);
const codeOf = (pre) => {
  let code = "";
  let pending = false;
  const newLine = () => {
    if (code && !code.endsWith("\n")) code += "\n";
  };
  const walk = (node) => {
    for (const child of node.childNodes || []) {
      if (child.nodeName === "#text") {
        if (!child.value) continue;
        if (pending) newLine();
        pending = false;
        code += child.value;
      } else if (child.tagName === "br") {
        code += "\n";
        pending = false;
      } else if (child.tagName) {
        const block = codeBlocks.has(child.tagName);
        if (block) newLine();
        walk(child);
        if (block) pending = true;
      }
    }
  };
  walk(pre);
  return code;
};

function read(html) {
  const doc = parse(html, { scriptingEnabled: true });
  const out = { text: [], links: [], images: [], code: [] };
  let run = "";  // the text since the last block edge
  const edge = () => {
    out.text.push(...words(run));
    run = "";
  };
  const walk = (node) => {
    for (const child of node.childNodes || []) {
      if (child.nodeName === "#text") {
        run += child.value;
      } else if (child.tagName) {
        const tag = child.tagName;
        if (dropped.has(tag) || child.namespaceURI !== "http://www.w3.org/1999/xhtml") continue;
        if (separating.has(tag)) edge();
        if (tag === "img") {
          out.images.push(`${attribute(child, "src") || ""} [${attribute(child, "alt") || ""}]`);
        } else if (tag === "pre") {
          const code = codeOf(child);
          run += code;
          out.code.push(code.replace(/\r\n/g, "\n").replace(/^\n/, "").replace(/\n+$/, ""));
        } else {
          if (tag === "a" && attribute(child, "href"))
            out.links.push(`${attribute(child, "href")} [${words(textOf(child)).join(" ")}]`);
          walk(child);
        }
        if (separating.has(tag)) edge();
      }
    }
  };
  walk(doc);
  edge();
  return out;
}

// Every place where two lists part, as the stretch of each between the last item they agree on
// and the next three they agree on again (looked for within 200 items).
function partings(a, b) {
  const found = [];
  let i = 0;
  let j = 0;
  const agree = (x, y) => x + 3 <= a.length && y + 3 <= b.length && a[x] === b[y] && a[x + 1] === b[y + 1] && a[x + 2] === b[y + 2];
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      i++;
      j++;
      continue;
    }
    let x = a.length;
    let y = b.length;
    search: for (let k = 1; k <= 400; k++)
      for (let dx = 0; dx <= k; dx++)
        if (agree(i + dx, j + k - dx) || (i + dx === a.length && j + k - dx === b.length)) {
          x = i + dx;
          y = j + k - dx;
          break search;
        }
    const from = Math.max(0, i - 2);
    found.push([a.slice(from, x).join(" "), b.slice(from - i + j, y).join(" ")]);
    i = x;
    j = y;
  }
  return found;
}

const pairs = JSON.parse(readFileSync(process.argv[2], "utf8"));
const differences = [];
for (const { name, html, markdown } of pairs) {
  const want = read(html);
  const got = read(md.render(markdown));
  for (const what of ["text", "links", "images", "code"])
    for (const [h, m] of partings(want[what], got[what])) differences.push({ name, what, html: h, markdown: m });
}
console.log(JSON.stringify(differences, null, 1));

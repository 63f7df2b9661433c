// Reads pairs of (HTML, the Markdown we wrote for it) from a JSON file and renders each Markdown
// with markdown-it, the way a note viewer reads it (HTML passes through, GFM tables on). The
// rendering must come back to the same document: the same elements in the same order, the same
// text, the same link targets, image sources and code languages, and the same words as a person
// reads them (run on across the edges of inline elements). Prints each pair that does not; exit 1
// if any.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

import { separating } from "./reading.mjs";

const require = createRequire(new URL("../../ui/package.json", import.meta.url));
const MarkdownIt = require("markdown-it");
const { JSDOM } = require("jsdom");

const md = new MarkdownIt({ html: true, linkify: false });
// Addresses as the note holds them: the reader's own percent-encoding would make an address
// written as another (`%28` for `(`) look the same.
md.normalizeLink = (url) => url;
const rename = { B: "STRONG", I: "EM", DEL: "S", STRIKE: "S" };
const transparent = new Set(["THEAD", "TBODY"]);

function language(el) {
  const m = /(?:^|\s)language-(\S+)/.exec(el.getAttribute("class") || "");
  return m ? m[1] : "";
}

// A code block's lines as a browser shows them: a `<br>` in it parts two lines too, and a block
// in it stands on lines of its own.
const codeBlocks = new Set(["P", "DIV", "SECTION", "ARTICLE", "HEADER", "FOOTER", "MAIN", "ASIDE", "NAV", "FIGURE",
  "FIGCAPTION", "ADDRESS", "DETAILS", "SUMMARY", "DL", "DT", "DD", "FORM", "FIELDSET", "CENTER", "HGROUP", "LI", "TR", "PRE"]);
const codeLines = (pre) => {
  let code = "";
  let pending = false;
  const newLine = () => {
    if (code && !code.endsWith("\n")) code += "\n";
  };
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === 3) {
        if (!child.data) continue;
        if (pending) newLine();
        pending = false;
        code += child.data;
      } else if (child.nodeType === 1 && child.tagName === "BR") {
        code += "\n";
        pending = false;
      } else if (child.nodeType === 1) {
        const block = codeBlocks.has(child.tagName);
        if (block) newLine();
        walk(child);
        if (block) pending = true;
      }
    }
  };
  walk(pre);
  return code.replace(/\r\n?/g, "\n").replace(/\n+$/, "");
};

// The document as a flat list of what a reader sees, then its words.
function outline(html) {
  const doc = new JSDOM(`<body>${html}</body>`).window.document;
  const out = [];
  let read = "";
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === 3) {
        const text = child.data.replace(/\s+/g, " ").trim();
        if (text) out.push(JSON.stringify(text));
        read += child.data;
      } else if (child.nodeType === 1) {
        const tag = child.tagName;
        if (tag === "SCRIPT") continue;
        if (separating.has(tag.toLowerCase())) read += " ";
        // A code block is read as its lines, whatever marks them up: `<pre>` alone and
        // `<pre><code>` are the same code block.
        if (tag === "PRE") {
          const code = codeLines(child);
          out.push(`PRE ${language(child) || language(child.querySelector("code") || child)}`, JSON.stringify(code), "/PRE");
          read += ` ${code} `;
          continue;
        }
        if (!transparent.has(tag)) {
          let entry = rename[tag] || tag;
          if (tag === "A") entry += ` ${child.getAttribute("href") || ""}`;
          if (tag === "IMG") entry += ` ${child.getAttribute("src") || ""}`;
          out.push(entry);
        }
        walk(child);
        if (!transparent.has(tag)) out.push(`/${rename[tag] || tag}`);
        if (separating.has(tag.toLowerCase())) read += " ";
      }
    }
  };
  walk(doc.body);
  return `${out.join(" ")}\nwords: ${read.split(/\s+/).filter(Boolean).join(" ")}`;
}

const pairs = JSON.parse(readFileSync(process.argv[2], "utf8"));
let failed = 0;
for (const { html, markdown } of pairs) {
  const want = outline(html);
  const got = outline(md.render(markdown));
  if (want !== got) {
    failed++;
    console.log(`HTML:     ${html}\nMarkdown: ${JSON.stringify(markdown)}\nwant: ${want}\ngot:  ${got}\n`);
  }
}
process.exit(failed ? 1 : 0);

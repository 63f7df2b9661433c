// What a person reading a page takes as a word boundary besides blanks: the elements a browser
// lays out as blocks, table cells and line breaks. Text runs on across every other element's
// edges, so "journal<em>Nature</em>" reads as one word and "journal <em>Nature</em>" as two.
export const separating = new Set(["address", "article", "aside", "blockquote", "body", "br", "caption", "dd",
  "details", "dialog", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3",
  "h4", "h5", "h6", "header", "hgroup", "hr", "legend", "li", "main", "menu", "nav", "ol", "p", "pre", "section",
  "summary", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "ul"]);

// The three large libraries that enrich article markup: the TeX typesetter, the code highlighter and
// the diagram renderer, each in a chunk of its own with the code that applies it. None is part of
// the first-paint bundle; each loads at most once per page, either when an article needs it or,
// earlier, when the feed page has gone idle.

let mathLoad: Promise<typeof import('./enrich/math')> | null = null;
let codeLoad: Promise<typeof import('./enrich/code')> | null = null;
let diagramsLoad: Promise<typeof import('./enrich/diagrams')> | null = null;

/** KaTeX, with its style rules. */
export function loadMath() {
  mathLoad ??= import('./enrich/math');
  return mathLoad;
}

/** highlight.js with the common languages and its dark theme; the other languages follow on demand. */
export function loadCode() {
  codeLoad ??= import('./enrich/code');
  return codeLoad;
}

/** mermaid. */
export function loadDiagrams() {
  diagramsLoad ??= import('./enrich/diagrams');
  return diagramsLoad;
}

// Long enough for the feed list to settle first; short enough to be done before most first clicks.
const IDLE_TIMEOUT_MS = 1500;

/** Starts the three loads once the page has nothing else to do; a failure shows when an article needs it. */
export function preloadWhenIdle(): void {
  const start = () => {
    for (const load of [loadCode, loadMath, loadDiagrams]) load().catch(() => {});
  };
  // WebKit keeps requestIdleCallback behind a switch; there a short wait lets the first paint through.
  if (window.requestIdleCallback) window.requestIdleCallback(start, { timeout: IDLE_TIMEOUT_MS });
  else setTimeout(start, 300);
}

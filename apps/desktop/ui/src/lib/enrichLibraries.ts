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

// What tells that someone is at the window.
const USER_EVENTS = ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart'] as const;

/**
 * Starts the three loads ahead of the first article once someone is at the window (a window left
 * untouched keeps its memory at rest: together they weigh some 20 MB). A failure shows when an
 * article needs the library.
 */
export function preloadWhenIdle(): void {
  const onUser = () => {
    for (const type of USER_EVENTS) window.removeEventListener(type, onUser, true);
    // Yield to the event that woke us, so its own handling comes first.
    setTimeout(() => {
      for (const load of [loadCode, loadMath, loadDiagrams]) load().catch(() => {});
    }, 0);
  };
  for (const type of USER_EVENTS) window.addEventListener(type, onUser, { capture: true, passive: true });
}

// The moment the page first showed content, for start-up timing. Where the web view reports paint
// timing, that is its first-contentful-paint entry; elsewhere, the frame after the first render.
// The time passed on is milliseconds since the page's time origin.

interface PaintWindow {
  performance: Performance;
  requestAnimationFrame?: (cb: FrameRequestCallback) => number;
  setTimeout: (cb: () => void, ms?: number) => unknown;
  PerformanceObserver?: typeof PerformanceObserver;
}

export function whenFirstPainted(
  onPaint: (sinceOrigin: number) => void,
  hasContent: () => boolean,
  win: PaintWindow = window,
): void {
  let reported = false;
  const report = (at: number) => {
    if (reported) return;
    reported = true;
    onPaint(at);
  };
  const Observer = win.PerformanceObserver;
  if (Observer && Observer.supportedEntryTypes?.includes('paint')) {
    const observer = new Observer((list) => {
      const entry = list.getEntries().find((e) => e.name === 'first-contentful-paint');
      if (!entry) return;
      observer.disconnect();
      report(entry.startTime);
    });
    observer.observe({ type: 'paint', buffered: true });
    return;
  }
  // A frame callback runs before that frame is painted; a task queued from it runs after. The
  // first render may still be pending at the first frame, so wait for a frame with content.
  const raf = win.requestAnimationFrame;
  const onFrame = () => {
    if (raf && !hasContent()) raf(onFrame);
    else win.setTimeout(() => report(win.performance.now()), 0);
  };
  if (raf) raf(onFrame);
  else win.setTimeout(onFrame, 0);
}

/** The console text of the first-paint line: elapsed time and the wall-clock moment. */
export function firstPaintMessage(sinceOrigin: number, timeOrigin: number): string {
  return `First paint after ${Math.round(sinceOrigin)} ms (epoch ${(timeOrigin + sinceOrigin).toFixed(1)})`;
}

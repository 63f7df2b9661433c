import { describe, expect, it, vi } from 'vitest';
import { firstPaintMessage, whenFirstPainted } from './firstPaint';

type Entry = { name: string; startTime: number };

function observerWindow(entries: Entry[][]) {
  const observers: { cb: (list: { getEntries: () => Entry[] }) => void; disconnected: boolean }[] = [];
  class FakeObserver {
    static supportedEntryTypes = ['paint', 'mark'];
    record: (typeof observers)[number];
    constructor(cb: (list: { getEntries: () => Entry[] }) => void) {
      this.record = { cb, disconnected: false };
      observers.push(this.record);
    }
    observe() {}
    disconnect() {
      this.record.disconnected = true;
    }
  }
  const win = {
    performance: { now: () => 999 } as unknown as Performance,
    setTimeout: (cb: () => void) => cb(),
    PerformanceObserver: FakeObserver as unknown as typeof PerformanceObserver,
  };
  const deliver = () => {
    for (const batch of entries) for (const o of observers) if (!o.disconnected) o.cb({ getEntries: () => batch });
  };
  return { win, deliver, observers };
}

describe('whenFirstPainted', () => {
  it('reports the first-contentful-paint entry once, ignoring other paint entries', () => {
    const { win, deliver, observers } = observerWindow([
      [{ name: 'first-paint', startTime: 10 }],
      [{ name: 'first-contentful-paint', startTime: 42.5 }],
      [{ name: 'first-contentful-paint', startTime: 50 }],
    ]);
    const onPaint = vi.fn();
    whenFirstPainted(onPaint, () => true, win);
    deliver();
    expect(onPaint).toHaveBeenCalledTimes(1);
    expect(onPaint).toHaveBeenCalledWith(42.5);
    expect(observers[0].disconnected).toBe(true);
  });

  it('without paint timing waits for a frame with content and reports after it', () => {
    const frames: FrameRequestCallback[] = [];
    let content = false;
    let now = 0;
    const win = {
      performance: { now: () => now } as unknown as Performance,
      requestAnimationFrame: (cb: FrameRequestCallback) => frames.push(cb),
      setTimeout: (cb: () => void) => cb(),
    };
    const onPaint = vi.fn();
    whenFirstPainted(onPaint, () => content, win);
    now = 16;
    frames.shift()!(16);
    expect(onPaint).not.toHaveBeenCalled();
    content = true;
    now = 33;
    frames.shift()!(33);
    expect(onPaint).toHaveBeenCalledWith(33);
    expect(frames).toHaveLength(0);
  });

  it('falls back to frames when the observer knows no paint entries', () => {
    const frames: FrameRequestCallback[] = [];
    const win = {
      ...observerWindow([]).win,
      requestAnimationFrame: (cb: FrameRequestCallback) => frames.push(cb),
    };
    (win.PerformanceObserver as unknown as { supportedEntryTypes: string[] }).supportedEntryTypes = ['mark'];
    const onPaint = vi.fn();
    whenFirstPainted(onPaint, () => true, win);
    frames.shift()!(5);
    expect(onPaint).toHaveBeenCalledWith(999);
  });
});

describe('firstPaintMessage', () => {
  it('gives the rounded elapsed time and the wall-clock moment', () => {
    expect(firstPaintMessage(812.4, 1_700_000_000_000)).toBe('First paint after 812 ms (epoch 1700000000812.4)');
  });
});

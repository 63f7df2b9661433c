import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
// The bridge answers a moment after the call, as the native side does.
const later = (v: string) => new Promise<string>((r) => setTimeout(() => r(v), 10));
let startAnswer: Promise<string> | null = null;
vi.mock('../lib/native/bridge', () => ({
  invoke: vi.fn((cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    return cmd === 'start_reading_session' ? (startAnswer ?? later('77')) : Promise.resolve(null);
  }),
}));

import { useReadingTimer } from './useReadingTimer';

describe('reading timer', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    calls.length = 0;
    startAnswer = null;
  });
  afterEach(() => vi.useRealTimers());

  it('counts active seconds only within five seconds of activity, and sends every fifth', async () => {
    const { result, unmount } = renderHook(() => useReadingTimer('42', true));
    await act(async () => vi.advanceTimersByTime(10));
    for (let i = 0; i < 12; i++) await act(async () => vi.advanceTimersByTime(1000));
    expect(result.current.duration).toBe(5);
    expect(calls.filter((c) => c.cmd === 'update_reading_session').map((c) => c.args.duration)).toEqual([5]);
    window.dispatchEvent(new Event('scroll'));
    for (let i = 0; i < 5; i++) await act(async () => vi.advanceTimersByTime(1000));
    // Activity counts for the ticks less than five seconds after it.
    expect(result.current.duration).toBe(10);
    expect(calls.filter((c) => c.cmd === 'update_reading_session').map((c) => c.args.duration)).toEqual([5, 10]);
    unmount();
    const end = calls.find((c) => c.cmd === 'end_reading_session');
    expect(end?.args).toEqual({ sessionId: '77', duration: 10, rawDuration: 17, isValid: true });
  });

  it('pauses while the window is unfocused', async () => {
    const { result } = renderHook(() => useReadingTimer('42', true));
    await act(async () => vi.advanceTimersByTime(10));
    window.dispatchEvent(new Event('blur'));
    for (let i = 0; i < 30; i++) await act(async () => vi.advanceTimersByTime(1000));
    expect(result.current.duration).toBe(0);
    window.dispatchEvent(new Event('focus'));
    for (let i = 0; i < 8; i++) await act(async () => vi.advanceTimersByTime(1000));
    expect(result.current.duration).toBe(4); // resuming counts as activity
  });

  it('ends a session whose start answers after the article has gone', async () => {
    let answer!: (id: string) => void;
    startAnswer = new Promise((r) => (answer = r));
    const { unmount } = renderHook(() => useReadingTimer('42', true));
    unmount();
    await act(async () => answer('99'));
    expect(calls.find((c) => c.cmd === 'end_reading_session')?.args.sessionId).toBe('99');
  });
});

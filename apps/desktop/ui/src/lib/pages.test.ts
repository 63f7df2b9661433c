import { act, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

const saves: { key: string; resolve: () => void }[] = [];
vi.mock('./native/api', async () => ({
  updateAISettings: vi.fn((s: { api_key: string }) => new Promise<null>((r) => saves.push({ key: s.api_key, resolve: () => r(null) }))),
  getAISettings: vi.fn(),
  validateAPIKey: vi.fn(),
}));

import { formatSize, readWhole } from '../pages/settings/controls';
import { isSearchQuery } from '../pages/SourcesPage';
import { readingTime } from '../pages/ReadingStatsPage';
import { useAISettings } from '../pages/settings/AITab';
import { buildScoreTooltip } from '../components/AISummaryCard';
import { dayKey, dayTotals, heatLevel, stepDays, weekColumns } from './readingCalendar';
import { extractYouTubeId, formatPlaybackTime, nextSpeed, parsePodcastUrl } from './media';
import type { AIResult } from './native/types';

describe('settings fields', () => {
  it('reads whole numbers with field defaults', () => {
    expect(readWhole('', 14)).toBe(14);
    expect(readWhole('0', 30)).toBe(30);
    expect(readWhole('12px', 16)).toBe(12);
    expect(readWhole('-3', 10)).toBe(-3);
  });
  it.each([
    [0, '0 B'],
    [1000, '1000 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048576, '1 MB'],
    [5368709120, '5 GB'],
  ])('sizes %d -> %s', (n, text) => expect(formatSize(n)).toBe(text));
});

describe('subscriptions search', () => {
  it.each([
    ['ab', false],
    ['abc', true],
    ['a  ', true],
    ['   ', false],
    ['中', false],
    ['中文', true],
    ['%', false],
    ['123%', true],
  ])('%j is a query: %s', (text, q) => expect(isSearchQuery(text)).toBe(q));
});

describe('reading statistics', () => {
  it('formats reading time and levels', () => {
    expect(readingTime(3660, 'h', 'm')).toBe('1h1m');
    expect(readingTime(59, 'h', 'm')).toBe('0m');
    expect(heatLevel(0, 10)).toBe(0);
    expect(heatLevel(2.5, 10)).toBe(2);
    expect(heatLevel(7.5, 10)).toBe(4);
    expect(heatLevel(1, 10)).toBe(1);
  });
  it('covers a year of distinct days in 53 week columns', () => {
    const now = new Date('2026-12-15T12:00:00');
    const cols = weekColumns(now);
    expect(cols).toHaveLength(53);
    expect(cols.every((c) => c.length === 7)).toBe(true);
    const keys = cols.flat();
    expect(new Set(keys).size).toBe(keys.length);
    const { totals, max } = dayTotals([{ date: dayKey(now), seconds: 120 }, { date: '1999-01-01', seconds: 9 }], now);
    expect(totals.size).toBe(365);
    expect(max).toBe(120);
    expect(dayKey(stepDays(new Date('2026-03-29T12:00:00'), 1))).toBe(dayKey(new Date('2026-03-30T12:00:00')));
  });
});

describe('players', () => {
  it('formats times, speeds and addresses', () => {
    expect(formatPlaybackTime(3725)).toBe('1:02:05');
    expect(formatPlaybackTime(65.9)).toBe('01:05');
    expect(formatPlaybackTime(-1)).toBe('00:00');
    expect(nextSpeed(2)).toBe(0.5);
    expect(nextSpeed(1)).toBe(1.2);
    expect(parsePodcastUrl('https://a.ximalaya.com/x?jt=https%3A%2F%2Fcdn.example%2Fa.mp3')).toBe('https://cdn.example/a.mp3');
    expect(parsePodcastUrl('https://cdn.example/a.mp3?jt=1')).toBe('https://cdn.example/a.mp3?jt=1');
    expect(parsePodcastUrl('')).toBeNull();
  });
  it.each([
    ['https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=10', 'dQw4w9WgXcQ'],
    ['https://youtu.be/dQw4w9WgXcQ?si=x', 'dQw4w9WgXcQ'],
    ['https://www.youtube.com/watch?feature=share&v=dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
    ['https://www.youtube.com/watch?v=abcde', null],
    ['https://www.youtube.com/@channel', null],
    ['https://WWW.YOUTUBE.COM/watch?v=dQw4w9WgXcQ', null],
  ])('YouTube id of %s', (url, id) => expect(extractYouTubeId(url)).toBe(id));
});

describe('AI summary tooltip', () => {
  it('lists dimensions and metrics, rounding as shown', () => {
    const r = {
      dimensions: { information_density: 7.25, novelty: 5, practicality: 6, timeliness: 4 },
      reasons: { information_density: 'a', novelty: 'b', practicality: 'c', timeliness: 'd' },
      content_metrics: { estimated_reading_time: 3, readability_score: 61.6, has_code_blocks: false, has_images: false, link_count: 2 },
    } as AIResult;
    const lines = buildScoreTooltip(r).split('\n');
    expect(lines[1]).toBe('• 信息密度 7.3/10 - a');
    expect(lines[5]).toBe('');
    expect(lines[8]).toBe('• 可读性：62分');
    expect(lines[9]).toBe('• 内容特征：链接2个');
  });
});

describe('AI settings saves', () => {
  it('never lets an older answer overwrite a newer key', async () => {
    const { result } = renderHook(() => useAISettings());
    const base = { enabled: true, provider: 'deepseek', api_key: '', model: 'm', enable_reasoning: false, auto_summarize: false, min_content_length: 500 };
    let first!: Promise<void>, second!: Promise<void>;
    act(() => {
      first = result.current.saveSettings({ ...base, api_key: 'sk-1' });
      second = result.current.saveSettings({ ...base, api_key: 'sk-12' });
    });
    await act(async () => {
      saves[1].resolve();
      await second;
      saves[0].resolve();
      await first;
    });
    expect(result.current.settings?.api_key).toBe('sk-12');
  });
});

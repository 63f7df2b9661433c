// The reading position that brings the user back to the same feed, article and offsets.
export interface ReadingProgress {
  feedId: string | null;
  articleId: string | null;
  articleListScrollPosition: number;
  articleViewScrollPosition: number;
  timestamp: number;
}

export const READING_PROGRESS_KEY = 'corvella:reading-progress';
export const PROGRESS_MAX_AGE_MS = 604_800_000;

declare global {
  interface Window {
    __feedListDecrement?: (feedId: string) => void;
    __articleViewScrollRef?: { current: HTMLElement | null } | HTMLElement;
    __readingProgress?: ReadingProgress;
  }
}

export function defaultProgress(now = Date.now()): ReadingProgress {
  return { feedId: null, articleId: null, articleListScrollPosition: 0, articleViewScrollPosition: 0, timestamp: now };
}

/** Fresh while younger than seven days; a record without a timestamp is stale. */
export function isFresh(record: { timestamp?: unknown } | null | undefined, now = Date.now()): boolean {
  if (!record || typeof record.timestamp !== 'number') return false;
  return now - record.timestamp < PROGRESS_MAX_AGE_MS;
}

/**
 * Reads the stored record. Answers the record when fresh, `null` when stale or missing, and throws
 * when the stored text does not parse (or is JSON null).
 */
export function readStoredProgress(storage: Storage, now = Date.now()): { found: boolean; record: ReadingProgress | null } {
  const text = storage.getItem(READING_PROGRESS_KEY);
  if (text === null) return { found: false, record: null };
  const parsed = JSON.parse(text);
  if (parsed === null || typeof parsed !== 'object') throw new Error('stored reading progress is not a record');
  return { found: true, record: isFresh(parsed, now) ? (parsed as ReadingProgress) : null };
}

export function writeProgress(storage: Storage, record: ReadingProgress): void {
  const ordered: ReadingProgress = {
    feedId: record.feedId,
    articleId: record.articleId,
    articleListScrollPosition: record.articleListScrollPosition,
    articleViewScrollPosition: record.articleViewScrollPosition,
    timestamp: record.timestamp,
  };
  storage.setItem(READING_PROGRESS_KEY, JSON.stringify(ordered));
}

import { beforeEach, describe, expect, it } from 'vitest';
import { useArticleStore } from './articleStore';
import { useFeedStore } from './feedStore';
import { isFresh, PROGRESS_MAX_AGE_MS, readStoredProgress, READING_PROGRESS_KEY, writeProgress } from './readingProgress';
import type { Article, Feed } from '../lib/native/types';

const article = (id: string, feed_id = '1', extra: Partial<Article> = {}): Article => ({
  id, feed_id, title: 't' + id, url: 'https://x/' + id, author: null, published_at: null, content_html: null,
  summary: null, is_read: false, is_favorite: false, feed_title: 'f', enclosure_url: null, enclosure_type: null,
  content_source: 'rss', ...extra,
});
const feed = (id: string, extra: Partial<Feed> = {}): Feed => ({
  id, title: 'feed ' + id, url: 'https://f/' + id, site_url: null, logo_url: null, logo_path: null, category: 'article',
  notes: null, is_pinned: false, created_at: '2026-01-01 00:00:00', last_fetched_at: null, unread_count: 3,
  last_fetch_error: null, ...extra,
});

describe('article store', () => {
  beforeEach(() => useArticleStore.setState({ articles: [], currentArticle: null }));

  it('marks the current article read even when the list lacks it', () => {
    useArticleStore.getState().setArticles([article('1')]);
    useArticleStore.getState().setCurrentArticle(article('9'));
    useArticleStore.getState().markAsRead('9');
    const s = useArticleStore.getState();
    expect(s.currentArticle?.is_read).toBe(true);
    expect(s.articles[0].is_read).toBe(false);
  });

  it('marks a feed read in the list only, and replaces what it changes', () => {
    const before = [article('1', '10'), article('2', '20')];
    useArticleStore.getState().setArticles(before);
    useArticleStore.getState().setCurrentArticle(article('1', '10'));
    useArticleStore.getState().markAllFeedAsRead('10');
    const s = useArticleStore.getState();
    expect(s.articles.map((a) => a.is_read)).toEqual([true, false]);
    expect(s.articles).not.toBe(before);
    expect(s.articles[1]).toBe(before[1]);
    expect(s.currentArticle?.is_read).toBe(false);
  });

  it('stores the favourite value instead of flipping it, and adds without de-duplicating', () => {
    useArticleStore.getState().setArticles([article('1')]);
    useArticleStore.getState().toggleFavorite('1', false);
    expect(useArticleStore.getState().articles[0].is_favorite).toBe(false);
    useArticleStore.getState().addArticles([article('1', '1', { title: 'new' })]);
    expect(useArticleStore.getState().articles.map((a) => a.title)).toEqual(['new', 't1']);
  });
});

describe('feed store', () => {
  it('removing the selected feed clears the selection; updates touch one field', () => {
    useFeedStore.setState({ feeds: [feed('1'), feed('2')], selectedFeedId: '2' });
    useFeedStore.getState().updateFeed('1', { title: 'renamed' });
    expect(useFeedStore.getState().feeds[0]).toEqual({ ...feed('1'), title: 'renamed' });
    useFeedStore.getState().removeFeed('2');
    expect(useFeedStore.getState().feeds.map((f) => f.id)).toEqual(['1']);
    expect(useFeedStore.getState().selectedFeedId).toBeNull();
  });
});

describe('reading progress', () => {
  const now = 1_700_000_000_000;
  it.each([
    [now - PROGRESS_MAX_AGE_MS, false],
    [now - PROGRESS_MAX_AGE_MS + 1, true],
    [undefined, false],
  ])('timestamp %s fresh=%s', (timestamp, fresh) => {
    expect(isFresh({ timestamp }, now)).toBe(fresh);
  });

  it('reads back what it writes, in record order; bad text throws', () => {
    localStorage.clear();
    expect(readStoredProgress(localStorage, now)).toEqual({ found: false, record: null });
    writeProgress(localStorage, { timestamp: now, articleId: '12345678901234567890', feedId: '-1', articleViewScrollPosition: 5, articleListScrollPosition: 7 });
    expect(localStorage.getItem(READING_PROGRESS_KEY)).toBe(
      '{"feedId":"-1","articleId":"12345678901234567890","articleListScrollPosition":7,"articleViewScrollPosition":5,"timestamp":1700000000000}',
    );
    expect(readStoredProgress(localStorage, now).record?.articleId).toBe('12345678901234567890');
    localStorage.setItem(READING_PROGRESS_KEY, 'not json');
    expect(() => readStoredProgress(localStorage, now)).toThrow();
    localStorage.setItem(READING_PROGRESS_KEY, 'null');
    expect(() => readStoredProgress(localStorage, now)).toThrow();
  });
});

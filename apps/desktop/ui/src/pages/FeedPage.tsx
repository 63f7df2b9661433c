import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { getSettings } from '../lib/native/api';
import type { AppSettings } from '../lib/native/types';
import { movesFor } from '../lib/navigation';
import { preloadWhenIdle } from '../lib/enrichLibraries';
import { useArticleStore } from '../stores/articleStore';
import { useFeedStore } from '../stores/feedStore';
import { writeProgress, type ReadingProgress } from '../stores/readingProgress';
import FeedList from '../components/FeedList';
import ArticleList, { type FilterMode } from '../components/ArticleList';
import ArticleView, { storedFontSize } from '../components/ArticleView';
import type { FontSize } from '../components/ArticleContent';
import { DoubleChevronRightIcon } from '../components/Icons';

export interface FeedPageProps {
  onSelectArticle: (articleId: string) => void;
  savedProgress: ReadingProgress | null;
}

export function filterFor(entry: string | null, current: FilterMode): FilterMode {
  if (entry === null) return 'all';
  if (entry === '-1') return 'unread';
  if (entry === '-2') return 'favorite';
  return current;
}

const clampWidth = (w: number) => Math.min(600, Math.max(200, w));

function scrollOffsetOf(ref: Window['__articleViewScrollRef']): number {
  if (!ref) return 0;
  const el = 'current' in ref ? ref.current : ref;
  return el?.scrollTop ?? 0;
}

export default function FeedPage({ onSelectArticle, savedProgress }: FeedPageProps) {
  const { t } = useTranslation();
  const [selectedFeedId, setSelectedFeedId] = useState<string | null>(null);
  const [selectedArticleId, setSelectedArticleId] = useState<string | null>(null);
  const [filterMode, setFilterMode] = useState<FilterMode>('all');
  const [refreshKey, setRefreshKey] = useState(0);
  const [collapsed, setCollapsed] = useState(false);
  const [isFullscreen, setFullscreen] = useState(false);
  const [listWidth, setListWidth] = useState(320);
  const [dragging, setDragging] = useState(false);
  const [fontSize, setFontSize] = useState<FontSize>(storedFontSize);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [savedScrollPosition, setSavedScrollPosition] = useState(0);
  const listScrollRef = useRef<HTMLDivElement | null>(null);
  const articles = useArticleStore((s) => s.articles);
  const feeds = useFeedStore((s) => s.feeds);
  const selection = useRef({ feedId: selectedFeedId, articleId: selectedArticleId });
  selection.current = { feedId: selectedFeedId, articleId: selectedArticleId };

  const save = (record: Omit<ReadingProgress, 'timestamp'>, failText: string) => {
    const full: ReadingProgress = { ...record, timestamp: Date.now() };
    window.__readingProgress = full;
    try {
      writeProgress(localStorage, full);
    } catch (e) {
      console.error(failText, e);
    }
  };
  const saveCurrent = useCallback(() => {
    save(
      {
        feedId: selection.current.feedId,
        articleId: selection.current.articleId,
        articleListScrollPosition: listScrollRef.current?.scrollTop ?? 0,
        articleViewScrollPosition: scrollOffsetOf(window.__articleViewScrollRef),
      },
      '[FeedPage] Failed to save scroll progress:',
    );
  }, []);

  // The article enrichments' libraries load ahead of the first article, once someone is at the window.
  useEffect(() => preloadWhenIdle(), []);

  useEffect(() => {
    getSettings()
      .then(setSettings)
      .catch((e) => console.error('[FeedPage] Failed to load settings:', e));
  }, []);

  // Periodic save; the period restarts with every new selection.
  useEffect(() => {
    const timer = setInterval(saveCurrent, 5000);
    return () => clearInterval(timer);
  }, [selectedFeedId, selectedArticleId, saveCurrent]);

  useEffect(() => {
    window.addEventListener('beforeunload', saveCurrent);
    return () => {
      window.removeEventListener('beforeunload', saveCurrent);
      saveCurrent();
    };
  }, [saveCurrent]);

  useEffect(() => {
    if (!savedProgress) return;
    setSelectedFeedId(savedProgress.feedId);
    setSelectedArticleId(savedProgress.articleId);
    setSavedScrollPosition(savedProgress.articleViewScrollPosition ?? 0);
    if (!listScrollRef.current) return;
    const timer = setTimeout(() => {
      const list = listScrollRef.current;
      if (!list) return;
      const row = savedProgress.articleId
        ? [...list.querySelectorAll<HTMLElement>('[data-article-id]')].find((r) => r.dataset.articleId === savedProgress.articleId)
        : undefined;
      if (row) row.scrollIntoView({ block: 'center', behavior: 'instant' as ScrollBehavior });
      else if (savedProgress.articleListScrollPosition) list.scrollTo({ top: savedProgress.articleListScrollPosition, behavior: 'instant' as ScrollBehavior });
    }, 500);
    return () => clearTimeout(timer);
  }, [savedProgress]);

  useEffect(() => {
    if (!dragging) return;
    const start = dragStart.current;
    const move = (e: MouseEvent) => setListWidth(clampWidth(start.width + (e.clientX - start.x)));
    const up = () => {
      setDragging(false);
      document.body.style.cursor = '';
      document.body.style.userSelect = '';
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
    return () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
  }, [dragging]);
  const dragStart = useRef({ x: 0, width: 320 });

  const scrollReaderTop = () => {
    const ref = window.__articleViewScrollRef;
    const el = ref && 'current' in ref ? ref.current : (ref as HTMLElement | undefined);
    el?.scrollTo({ top: 0, behavior: 'instant' as ScrollBehavior });
  };

  const handleSelectFeed = (id: string | null) => {
    setSelectedFeedId(id);
    setFilterMode((f) => filterFor(id, f));
    setSelectedArticleId(null);
    listScrollRef.current?.scrollTo({ top: 0, behavior: 'instant' as ScrollBehavior });
    save({ feedId: id, articleId: null, articleListScrollPosition: 0, articleViewScrollPosition: 0 }, '[FeedPage] Failed to save progress:');
  };

  const handleArticleSelect = (articleId: string) => {
    setSelectedArticleId(articleId);
    setSavedScrollPosition(0);
    scrollReaderTop();
    save(
      { feedId: selectedFeedId, articleId, articleListScrollPosition: listScrollRef.current?.scrollTop ?? 0, articleViewScrollPosition: 0 },
      '[FeedPage] Failed to save progress:',
    );
  };

  const handleArticleSelectInternal = (articleId: string, feedId: string) => {
    window.__feedListDecrement?.(feedId);
    save(
      {
        feedId,
        articleId,
        articleListScrollPosition: listScrollRef.current?.scrollTop ?? 0,
        articleViewScrollPosition: scrollOffsetOf(window.__articleViewScrollRef),
      },
      '[FeedPage] Failed to save progress:',
    );
  };

  const articleMoves = useMemo(() => movesFor(articles.map((a) => a.id), selectedArticleId), [articles, selectedArticleId]);
  // The fixed entries are never in the feed list: from them only "next" is offered.
  const feedMoves = useMemo(() => movesFor(feeds.map((f) => f.id), selectedFeedId), [feeds, selectedFeedId]);
  const goArticle = (id: string | null) => {
    if (!id) return;
    setSelectedArticleId(id);
    setSavedScrollPosition(0);
    scrollReaderTop();
  };
  const goFeed = (id: string | null) => {
    if (!id) return;
    setSelectedFeedId(id);
    setSelectedArticleId(null);
  };

  const feedTitle =
    selectedFeedId === null || selectedFeedId === '-1' || selectedFeedId === '-2'
      ? null
      : (feeds.find((f) => f.id === selectedFeedId)?.title ?? null);
  const fontSizeConfig = {
    small: settings?.font_size_small ?? 14,
    medium: settings?.font_size_medium ?? 16,
    large: settings?.font_size_large ?? 20,
  };
  const noop = useCallback(() => {}, []);

  return (
    <div className="flex h-full w-full flex-row" data-view="feed">
      {!isFullscreen &&
        (collapsed ? (
          <div className="border-r border-gray-100 bg-surface dark:border-gray-700-a50">
            <button
              type="button"
              title={t('feeds.expandFeeds')}
              onClick={() => setCollapsed(false)}
              className="m-2 rounded-md p-2 text-faint hover:bg-subtle hover:text-accent"
            >
              <DoubleChevronRightIcon className="h-4 w-4" />
            </button>
          </div>
        ) : (
          <div className="w-64 shrink-0 border-r border-line bg-surface">
            <FeedList
              selectedFeedId={selectedFeedId}
              onSelectFeed={handleSelectFeed}
              onUnreadDecrement={noop}
              onFeedsEmpty={() => {
                setSelectedFeedId(null);
                setSelectedArticleId(null);
              }}
              onToggleCollapse={() => setCollapsed(true)}
              onFeedRefresh={() => setRefreshKey((k) => k + 1)}
            />
          </div>
        ))}
      {!isFullscreen && (
        <>
          <div className="shrink-0 border-r border-line bg-surface" style={{ width: listWidth }}>
            <ArticleList
              feedId={selectedFeedId}
              feedTitle={feedTitle}
              selectedArticleId={selectedArticleId}
              refreshKey={refreshKey}
              filterMode={filterMode}
              onSelectArticle={handleArticleSelect}
              onArticleOpen={() => selectedArticleId && onSelectArticle(selectedArticleId)}
              onArticleSelect={handleArticleSelectInternal}
              onScroll={saveCurrent}
              scrollRef={listScrollRef}
            />
          </div>
          <div
            role="separator"
            aria-orientation="vertical"
            data-testid="list-resize"
            className={`group relative z-10 -mx-0.5 w-1.5 shrink-0 cursor-col-resize transition-colors duration-150 ${
              dragging ? 'bg-primary-400-a50 dark:bg-primary-500-a50' : 'hover:bg-primary-400-a30 dark:hover:bg-primary-500-a30'
            }`}
            onMouseDown={(e) => {
              e.preventDefault();
              dragStart.current = { x: e.clientX, width: listWidth };
              document.body.style.cursor = 'col-resize';
              document.body.style.userSelect = 'none';
              setDragging(true);
            }}
          >
            <div
              className={`absolute top-1/2 left-1/2 h-10 w-0.5 -translate-x-1/2 -translate-y-1/2 rounded-full ${
                dragging ? 'bg-accent-bright' : 'hidden bg-edge group-hover:block'
              }`}
            />
          </div>
        </>
      )}
      <div className="min-w-0 flex-1 overflow-hidden bg-surface">
        <ArticleView
          key={selectedArticleId ?? 'empty'}
          articleId={selectedArticleId}
          fontSize={fontSize}
          fontSizeConfig={fontSizeConfig}
          onFontSizeChange={(s) => {
            setFontSize(s);
            localStorage.setItem('article-font-size', s);
          }}
          isFullscreen={isFullscreen}
          onToggleFullscreen={() => setFullscreen((f) => !f)}
          onPrevFeed={() => goFeed(feedMoves.prev)}
          onNextFeed={() => goFeed(feedMoves.next)}
          onPrevArticle={() => goArticle(articleMoves.prev)}
          onNextArticle={() => goArticle(articleMoves.next)}
          canGoPrevFeed={feedMoves.canPrev}
          canGoNextFeed={feedMoves.canNext}
          canGoPrevArticle={articleMoves.canPrev}
          canGoNextArticle={articleMoves.canNext}
          savedScrollPosition={savedScrollPosition}
        />
      </div>
    </div>
  );
}

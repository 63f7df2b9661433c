import { useEffect, useRef, useState, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { getArticles, markArticleFavorite, markArticleRead, prefetchArticleContent } from '../lib/native/api';
import type { Article } from '../lib/native/types';
import { articleAge } from '../lib/articleAge';
import { useArticleStore } from '../stores/articleStore';
import { placeMenu } from './FeedList';
import { HeartIcon } from './Icons';

export type FilterMode = 'all' | 'unread' | 'favorite';

export interface ArticleQuery {
  feedId?: string;
  onlyUnread?: boolean;
  onlyFavorite?: boolean;
}

/** The `get_articles` input for a sidebar entry and the filter in force. */
export function articleQuery(feedId: string | null, filterMode: FilterMode): ArticleQuery {
  if (feedId === '-1') return { onlyUnread: true };
  if (feedId === '-2') return { onlyUnread: false, onlyFavorite: true };
  const q: ArticleQuery = { onlyUnread: filterMode === 'unread', onlyFavorite: filterMode === 'favorite' };
  if (feedId && feedId !== 'null') q.feedId = feedId;
  return q;
}

/** Of the first ten rows, those whose body is only the feed's summary or nothing. */
export function prefetchIds(articles: Article[]): string[] {
  return articles
    .slice(0, 10)
    .filter((a) => a.content_source === 'summary' || a.content_source === 'empty')
    .map((a) => a.id);
}

export interface ArticleListProps {
  feedId: string | null;
  feedTitle: string | null;
  selectedArticleId: string | null;
  refreshKey: number;
  filterMode: FilterMode;
  onSelectArticle: (id: string) => void;
  onArticleOpen: () => void;
  onArticleSelect: (articleId: string, feedId: string) => void;
  onScroll: () => void;
  scrollRef: RefObject<HTMLDivElement | null>;
}

export default function ArticleList(props: ArticleListProps) {
  const { t } = useTranslation();
  const articles = useArticleStore((s) => s.articles);
  const setArticles = useArticleStore((s) => s.setArticles);
  const toggleFavorite = useArticleStore((s) => s.toggleFavorite);
  const [loading, setLoading] = useState(true);
  const [menu, setMenu] = useState<{ x: number; y: number; article: Article } | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const loadSeq = useRef(0);

  const reloadKey = props.refreshKey > 0 ? `${props.refreshKey}:${props.filterMode}` : '';
  useEffect(() => {
    // Only the newest load may fill the list: an answer for an entry the user has left is dropped.
    const seq = ++loadSeq.current;
    setLoading(true);
    (async () => {
      try {
        const q = articleQuery(props.feedId, props.filterMode);
        const rows = await getArticles(q.feedId, q.onlyUnread, q.onlyFavorite);
        if (seq !== loadSeq.current) return;
        setArticles(rows);
        console.log(`[ArticleList] Loaded ${rows.length} articles`);
        const ids = prefetchIds(rows);
        if (ids.length > 0) prefetchArticleContent(ids).catch((e) => console.error('[ArticleList] Prefetch failed:', e));
      } catch (e) {
        if (seq !== loadSeq.current) return;
        console.error('Failed to load articles:', e);
        setArticles([]);
      }
      if (seq === loadSeq.current) setLoading(false);
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.feedId, reloadKey]);

  useEffect(() => {
    if (!menu) return;
    const down = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) setMenu(null);
    };
    document.addEventListener('mousedown', down);
    return () => document.removeEventListener('mousedown', down);
  }, [menu]);

  const title =
    props.feedId === null
      ? t('articles.title')
      : props.feedId === '-1'
        ? t('articles.allUnread')
        : props.feedId === '-2'
          ? t('articles.allFavorites')
          : props.feedId && props.feedId !== 'null' && props.feedTitle
            ? props.feedTitle
            : t('articles.title');

  const toggleRead = async (a: Article) => {
    const next = !a.is_read;
    try {
      await markArticleRead(a.id, next);
      console.log(`[ArticleList] Marked ${a.id} ${next ? 'read' : 'unread'}`);
      setArticles(useArticleStore.getState().articles.map((x) => (x.id === a.id ? { ...x, is_read: next } : x)));
      if (next) props.onArticleSelect(a.id, a.feed_id);
    } catch (e) {
      console.error('[ArticleList] Failed to toggle read status:', e);
    }
    setMenu(null);
  };

  const toggleFav = async (a: Article) => {
    const next = !a.is_favorite;
    try {
      await markArticleFavorite(a.id, next);
      console.log(`[ArticleList] Marked ${a.id} ${next ? 'favourite' : 'not favourite'}`);
      toggleFavorite(a.id, next);
    } catch (e) {
      console.error('[ArticleList] Failed to toggle favorite status:', e);
    }
    setMenu(null);
  };

  return (
    <div className="flex h-full flex-col">
      <div className="flex h-12 shrink-0 items-center border-b border-subtle bg-surface px-4">
        <h2 className="truncate text-sm font-semibold text-strong" data-testid="article-list-title">
          {title}
        </h2>
      </div>
      <div ref={props.scrollRef} onScroll={props.onScroll} className="flex-1 overflow-y-auto bg-surface">
        {loading ? (
          <p className="p-4 text-sm text-muted">{t('articles.loading')}</p>
        ) : articles.length === 0 ? (
          <p className="p-4 text-sm text-faint">{t('articles.noArticles')}</p>
        ) : (
          articles.map((a) => {
            const selected = a.id === props.selectedArticleId;
            return (
              <button
                type="button"
                key={a.id}
                data-article-id={a.id}
                onClick={() => props.onSelectArticle(a.id)}
                onDoubleClick={props.onArticleOpen}
                onContextMenu={(e) => {
                  e.preventDefault();
                  e.stopPropagation();
                  setMenu({ ...placeMenu(e.clientX, e.clientY, 160, 120, window.innerWidth, window.innerHeight), article: a });
                }}
                className={`block w-full cursor-pointer border-b border-gray-50 p-4 text-left dark:border-gray-700-a50 ${
                  // The side border keeps its dark: form, so it outranks the row's dark: border.
                  selected
                    ? 'border-l-4 border-l-primary-500 bg-primary-50-a80 dark:border-l-primary-400 dark:bg-primary-900-a20'
                    : a.is_read
                      ? 'bg-gray-50-a50 hover:bg-gray-50 dark:bg-gray-800-a30 dark:hover:bg-gray-700-a30'
                      : 'bg-surface hover:bg-gray-50 dark:hover:bg-gray-700-a30'
                }`}
              >
                <div className="mb-1.5 flex items-center gap-2.5">
                  {!a.is_read && <span className="h-2 w-2 shrink-0 rounded-full bg-primary-500" data-testid="unread-dot" />}
                  <span
                    className={`line-clamp-2 text-sm leading-snug font-medium ${
                      a.is_read ? 'text-muted' : 'font-semibold text-strong'
                    }`}
                  >
                    {a.title}
                  </span>
                </div>
                <div className="flex items-center justify-between text-xs text-muted">
                  <span className="max-w-[60%] truncate opacity-75">{a.feed_title}</span>
                  <span className="tabular-nums">{articleAge(a.published_at)}</span>
                </div>
              </button>
            );
          })
        )}
      </div>
      {menu && (
        <div
          ref={menuRef}
          role="menu"
          className="fixed z-50 min-w-[180px] rounded-lg border border-subtle bg-surface py-1 shadow-xl"
          style={{ left: menu.x, top: menu.y }}
        >
          <div className="max-w-[240px] truncate border-b border-subtle px-3 py-2 text-xs text-muted">
            {menu.article.title}
          </div>
          <button type="button" role="menuitem" onClick={() => toggleRead(menu.article)} className="flex w-full items-center gap-3 px-3 py-2 text-left text-sm text-body hover:bg-gray-50 dark:hover:bg-gray-700-a50">
            <svg viewBox="0 0 24 24" className={`h-4 w-4 ${menu.article.is_read ? 'text-primary-500' : 'text-gray-500'}`} fill="none" stroke="currentColor" strokeWidth={2}>
              <path d="M20 6L9 17l-5-5" />
            </svg>
            {menu.article.is_read ? t('articles.markAsUnread') : t('articles.markAsRead')}
          </button>
          <button type="button" role="menuitem" onClick={() => toggleFav(menu.article)} className="flex w-full items-center gap-3 px-3 py-2 text-left text-sm text-body hover:bg-gray-50 dark:hover:bg-gray-700-a50">
            <HeartIcon className={`h-4 w-4 ${menu.article.is_favorite ? 'text-red-500' : 'text-gray-500'}`} />
            {menu.article.is_favorite ? t('articles.unfavorite') : t('articles.favorite')}
          </button>
        </div>
      )}
    </div>
  );
}

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import {
  deleteFeed,
  getFeeds,
  markFeedAllRead,
  refreshFeed,
  updateFeed,
  updateFeedCategory,
  updateFeedTitle,
} from '../lib/native/api';
import type { Feed } from '../lib/native/types';
import { useFeedStore } from '../stores/feedStore';
import { useArticleStore } from '../stores/articleStore';
import FeedLogo from './FeedLogo';
import {
  AlertIcon,
  ArticleIcon,
  AudioIcon,
  ChevronDownIcon,
  DeleteIcon,
  DocumentIcon,
  DoubleChevronLeftIcon,
  EditIcon,
  FeedIcon,
  FolderIcon,
  HeartIcon,
  ImageIcon,
  PinIcon,
  VideoIcon,
} from './Icons';

export const CATEGORIES = ['article', 'audio', 'video', 'image'] as const;
export type Category = (typeof CATEGORIES)[number];

export function groupOf(feed: Feed): Category {
  return (CATEGORIES as readonly string[]).includes(feed.category ?? '') ? (feed.category as Category) : 'article';
}

/** Pinned feeds first, then newest first by creation date; ties keep their order. */
export function sortFeeds(feeds: Feed[]): Feed[] {
  const time = (f: Feed) => {
    const t = new Date(f.created_at ?? '').getTime();
    return Number.isNaN(t) ? 0 : t;
  };
  return feeds
    .map((f, i) => ({ f, i }))
    .sort((a, b) => Number(!!b.f.is_pinned) - Number(!!a.f.is_pinned) || time(b.f) - time(a.f) || a.i - b.i)
    .map((x) => x.f);
}

export function placeMenu(x: number, y: number, w: number, h: number, winW: number, winH: number) {
  let px = x + w > winW ? x - w : x;
  let py = y + h > winH ? y - h : y;
  if (px < 0) px = 10;
  if (py < 0) py = 10;
  return { x: px, y: py };
}

const CATEGORY_ICON: Record<Category, (p: { className?: string }) => ReactNode> = {
  article: ArticleIcon,
  audio: AudioIcon,
  video: VideoIcon,
  image: ImageIcon,
};

const CheckIcon = ({ className = '' }: { className?: string }) => (
  <svg viewBox="0 0 24 24" className={`h-4 w-4 ${className}`} fill="none" stroke="currentColor" strokeWidth={2} aria-hidden>
    <path d="M20 6L9 17l-5-5" />
  </svg>
);
const RefreshIcon = ({ spinning }: { spinning: boolean }) =>
  spinning ? (
    <span className="inline-block h-4 w-4 animate-spin rounded-full border-2 border-primary-600 border-t-transparent" />
  ) : (
    <svg viewBox="0 0 24 24" className="h-4 w-4" fill="none" stroke="currentColor" strokeWidth={2} aria-hidden>
      <path d="M23 4v6h-6M1 20v-6h6" />
      <path d="M3.51 9a9 9 0 0 1 14.85-3.36L23 10M1 14l4.64 4.36A9 9 0 0 0 20.49 15" />
    </svg>
  );

export interface FeedListProps {
  selectedFeedId: string | null;
  onSelectFeed: (id: string | null) => void;
  onUnreadDecrement?: (feedId: string) => void;
  onFeedsEmpty?: () => void;
  onToggleCollapse?: () => void;
  onFeedRefresh?: () => void;
}

interface MenuState {
  x: number;
  y: number;
  feed: Feed;
}

const pill = 'rounded-full px-2 py-0.5 text-xs font-medium';
const greyPill = `${pill} bg-gray-100 text-gray-600 dark:bg-gray-700-a50 dark:text-gray-300`;
const tealPill = `${pill} bg-primary-100 text-accent-strong dark:bg-primary-800-a50`;
const rowBase = 'flex w-full items-center gap-2 rounded-md px-4 py-2 text-left text-sm';
const selectedCls = 'bg-accent-wash text-accent-strong';
const idleCls = 'text-gray-700 hover:bg-gray-50 dark:text-gray-200 dark:hover:bg-gray-700-a50';

export default function FeedList(props: FeedListProps) {
  const { t } = useTranslation();
  const [feeds, setFeedsLocal] = useState<Feed[]>([]);
  const [loading, setLoading] = useState(true);
  const [open, setOpen] = useState<Record<Category, boolean>>({ article: true, audio: false, video: false, image: false });
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [categoryMenu, setCategoryMenu] = useState<MenuState | null>(null);
  const [refreshing, setRefreshing] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<Feed | null>(null);
  const [renameText, setRenameText] = useState('');
  const [deleting, setDeleting] = useState<string | null>(null);
  const setStoreFeeds = useFeedStore((s) => s.setFeeds);
  const markAllFeedAsRead = useArticleStore((s) => s.markAllFeedAsRead);
  const menuRef = useRef<HTMLDivElement>(null);
  const categoryRef = useRef<HTMLDivElement>(null);
  const feedsRef = useRef<Feed[]>([]);

  const setFeeds = (next: Feed[]) => {
    feedsRef.current = next;
    setFeedsLocal(next);
    setStoreFeeds(next);
  };
  const change = (id: string, patch: Partial<Feed>) =>
    setFeeds(feedsRef.current.map((f) => (f.id === id ? { ...f, ...patch } : f)));

  const load = async () => {
    setLoading(true);
    try {
      setFeeds(await getFeeds());
    } catch (e) {
      console.error('Failed to load feeds:', e);
    }
    setLoading(false);
  };

  useEffect(() => {
    load();
  }, []);

  useEffect(() => {
    if (!props.onUnreadDecrement) return;
    window.__feedListDecrement = (feedId: string) => {
      if (!feedsRef.current.some((f) => f.id === feedId)) return;
      setFeeds(
        feedsRef.current.map((f) => (f.id === feedId ? { ...f, unread_count: Math.max(0, (f.unread_count ?? 0) - 1) } : f)),
      );
    };
  }, [props.onUnreadDecrement]);

  useEffect(() => {
    if (!menu && !categoryMenu) return;
    const down = (e: MouseEvent) => {
      if (menu && menuRef.current && !menuRef.current.contains(e.target as Node)) setMenu(null);
      if (categoryMenu && categoryRef.current && !categoryRef.current.contains(e.target as Node)) setCategoryMenu(null);
    };
    document.addEventListener('mousedown', down);
    return () => document.removeEventListener('mousedown', down);
  }, [menu, categoryMenu]);

  const totalUnread = feeds.reduce((n, f) => n + (f.unread_count ?? 0), 0);

  const onContext = (e: React.MouseEvent, feed: Feed) => {
    e.preventDefault();
    if (!feed.id) return;
    const p = placeMenu(e.clientX, e.clientY, 160, 280, window.innerWidth, window.innerHeight);
    setMenu({ ...p, feed: { ...feed } });
  };

  const doRefresh = async (feed: Feed) => {
    setRefreshing(feed.id);
    setMenu(null);
    try {
      const updated = await refreshFeed(feed.id);
      console.log('[FeedList] Refreshed feed:', feed.title);
      setFeeds(feedsRef.current.map((f) => (f.id === feed.id ? updated : f)));
      props.onFeedRefresh?.();
    } catch (e) {
      console.error('[FeedList] Failed to refresh feed:', e);
      await load();
    }
    setRefreshing((cur) => (cur === feed.id ? null : cur));
  };

  const doMarkAllRead = async (feed: Feed) => {
    try {
      const n = await markFeedAllRead(feed.id);
      console.log(`[FeedList] Marked ${n} articles read in`, feed.title);
      change(feed.id, { unread_count: 0 });
      markAllFeedAsRead(feed.id);
      props.onFeedRefresh?.();
    } catch (e) {
      console.error('[FeedList] Failed to mark all as read:', e);
    }
    setMenu(null);
  };

  const doCategory = async (feed: Feed, category: Category) => {
    try {
      await updateFeedCategory(feed.id, category);
      change(feed.id, { category });
    } catch (e) {
      console.error('[FeedList] Failed to update category:', e);
    }
    setCategoryMenu(null);
  };

  const doPin = async (feed: Feed) => {
    const next = !feed.is_pinned;
    try {
      await updateFeed({ feedId: feed.id, isPinned: next });
      setFeeds(sortFeeds(feedsRef.current.map((f) => (f.id === feed.id ? { ...f, is_pinned: next } : f))));
      console.log(`[FeedList] ${next ? 'Pinned' : 'Unpinned'}`, feed.title);
    } catch (e) {
      console.error('[FeedList] Failed to toggle pin:', e);
    }
    setMenu(null);
  };

  const saveRename = async () => {
    if (!renaming) return;
    const title = renameText.trim();
    if (!title) return;
    try {
      await updateFeedTitle(renaming.id, title);
      change(renaming.id, { title });
    } catch (e) {
      console.error('[FeedList] Failed to rename feed:', e);
    }
    setRenaming(null);
    setRenameText('');
  };

  const confirmDelete = async () => {
    const id = deleting;
    if (!id) return;
    try {
      await deleteFeed(id);
      const next = feedsRef.current.filter((f) => f.id !== id);
      setFeeds(next);
      if (props.selectedFeedId === id) props.onSelectFeed(null);
      if (next.length === 0) props.onFeedsEmpty?.();
    } catch (e) {
      console.error('[FeedList] Failed to delete feed:', e);
    }
    setDeleting(null);
  };

  const fixed = (id: string | null, icon: ReactNode, label: string, count: number | null) => (
    <button
      type="button"
      key={String(id)}
      className={`mx-2 flex w-[calc(100%-16px)] items-center gap-3 rounded-md px-4 py-2.5 text-left text-sm ${
        props.selectedFeedId === id ? selectedCls : idleCls
      }`}
      onClick={() => props.onSelectFeed(id)}
      data-entry={id ?? 'all'}
    >
      <span className="text-muted">{icon}</span>
      <span className="flex-1">{label}</span>
      {count !== null && count > 0 && <span className={tealPill}>{count}</span>}
    </button>
  );

  return (
    <div className="flex h-full flex-col">
      <div className="flex h-12 shrink-0 items-center justify-between border-b border-subtle bg-surface px-4">
        <h2 className="text-sm font-semibold text-strong">{t('feeds.title')}</h2>
        {props.onToggleCollapse && (
          <button
            type="button"
            title={t('feeds.collapseFeeds')}
            onClick={props.onToggleCollapse}
            className="rounded-md p-1.5 text-faint hover:bg-subtle hover:text-gray-600 dark:hover:text-gray-300"
          >
            <DoubleChevronLeftIcon className="h-4 w-4" />
          </button>
        )}
      </div>
      <div className="flex-1 space-y-0.5 overflow-y-auto bg-surface py-2">
        {fixed(null, <DocumentIcon className="h-4 w-4" />, t('feeds.allArticles'), totalUnread)}
        {fixed('-1', <FeedIcon className="h-4 w-4" />, t('feeds.unread'), totalUnread)}
        {fixed('-2', <HeartIcon />, t('feeds.favorites'), null)}
        <div className="mx-2 my-3 h-px bg-gray-100 dark:bg-gray-700-a50" />
        {loading ? (
          <p className="px-4 text-sm text-gray-500">{t('feeds.loading')}</p>
        ) : feeds.length === 0 ? (
          <p className="px-4 text-sm text-gray-500">{t('feeds.noFeeds')}</p>
        ) : (
          CATEGORIES.filter((c) => feeds.some((f) => groupOf(f) === c)).map((c) => {
            const members = feeds.filter((f) => groupOf(f) === c);
            const unread = members.reduce((n, f) => n + (f.unread_count ?? 0), 0);
            const Icon = CATEGORY_ICON[c];
            return (
              <div key={c} data-group={c}>
                <button
                  type="button"
                  className="mx-2 flex w-[calc(100%-16px)] items-center gap-2 rounded-md px-4 py-2 text-sm font-medium text-secondary"
                  onClick={() => setOpen((o) => ({ ...o, [c]: !o[c] }))}
                >
                  <span className={`text-faint transition-transform duration-150 ${open[c] ? 'rotate-180' : '-rotate-90'}`}>
                    <ChevronDownIcon className="h-4 w-4" />
                  </span>
                  <Icon className="h-4 w-4" />
                  <span className="flex-1 text-left">{t(`categories.${c}`)}</span>
                  {unread > 0 && <span className={greyPill}>{unread}</span>}
                </button>
                {open[c] && (
                  <div className="ml-4 space-y-0.5 pr-2">
                    {members.map((f) => (
                      <button
                        type="button"
                        key={f.id}
                        data-feed-id={f.id}
                        className={`${rowBase} ${props.selectedFeedId === f.id ? selectedCls : idleCls}`}
                        onClick={() => props.onSelectFeed(f.id)}
                        onContextMenu={(e) => onContext(e, f)}
                      >
                        <FeedLogo feed={f} size={20} />
                        {f.is_pinned && (
                          <span title={t('feeds.pinToTop')} className="text-accent-bright">
                            <PinIcon className="h-3.5 w-3.5" />
                          </span>
                        )}
                        <span className="min-w-0 flex-1 truncate">{f.title}</span>
                        {f.last_fetch_error && (
                          <span title={f.last_fetch_error} className="text-danger-bright" data-testid="feed-error">
                            <AlertIcon className="h-3.5 w-3.5" />
                          </span>
                        )}
                        {(f.unread_count ?? 0) > 0 && <span className={`ml-2 ${greyPill}`}>{f.unread_count}</span>}
                      </button>
                    ))}
                  </div>
                )}
              </div>
            );
          })
        )}
      </div>

      {menu && (
        <div
          ref={menuRef}
          role="menu"
          className="fixed z-50 min-w-[160px] rounded-lg border border-line bg-surface py-1 shadow-lg"
          style={{ left: menu.x, top: menu.y }}
        >
          <div className="max-w-[220px] truncate border-b border-subtle px-3 py-1.5 text-xs text-faint">
            {menu.feed.title}
          </div>
          <MenuItem disabled={refreshing === menu.feed.id} onClick={() => doRefresh(menu.feed)} icon={<RefreshIcon spinning={refreshing === menu.feed.id} />}>
            {refreshing === menu.feed.id ? t('feeds.refreshing') : t('feeds.refreshFeed')}
          </MenuItem>
          <MenuItem
            onClick={() => doMarkAllRead(menu.feed)}
            icon={<CheckIcon className={(menu.feed.unread_count ?? 0) === 0 ? 'text-gray-900 dark:text-gray-100' : 'text-edge'} />}
          >
            {t('feeds.markAllRead')}
          </MenuItem>
          <MenuItem
            onClick={() => {
              setCategoryMenu({ ...menu, x: menu.x + 20 });
              setMenu(null);
            }}
            icon={<FolderIcon className="h-4 w-4" />}
          >
            {t('feeds.changeCategory')}
          </MenuItem>
          <MenuItem onClick={() => doPin(menu.feed)} icon={<PinIcon className={`h-4 w-4 ${menu.feed.is_pinned ? 'text-primary-500' : ''}`} />}>
            {menu.feed.is_pinned ? t('feeds.unpinFromTop') : t('feeds.pinToTop')}
          </MenuItem>
          <MenuItem
            onClick={() => {
              setRenaming(menu.feed);
              setRenameText(menu.feed.title);
              setMenu(null);
            }}
            icon={<EditIcon className="h-4 w-4" />}
          >
            {t('feeds.rename')}
          </MenuItem>
          <div className="my-1 h-px bg-subtle" />
          <MenuItem
            danger
            onClick={() => {
              setDeleting(menu.feed.id);
              setMenu(null);
            }}
            icon={<DeleteIcon className="h-4 w-4" />}
          >
            {t('feeds.unsubscribe')}
          </MenuItem>
        </div>
      )}

      {categoryMenu && (
        <div
          ref={categoryRef}
          role="menu"
          className="fixed z-50 min-w-[140px] rounded-lg border border-line bg-surface py-1 shadow-lg"
          style={{ left: categoryMenu.x, top: categoryMenu.y }}
        >
          <div className="border-b border-subtle px-3 py-1.5 text-xs text-gray-400">{t('feeds.selectCategory')}</div>
          {CATEGORIES.map((c) => {
            const Icon = CATEGORY_ICON[c];
            const current = (categoryMenu.feed.category || 'article') === c;
            return (
              <button
                type="button"
                key={c}
                className={`flex w-full items-center gap-2 px-3 py-2 text-left text-sm ${
                  current ? 'bg-accent-tint text-accent-strong' : 'text-body hover:bg-tint'
                }`}
                onClick={() => doCategory(categoryMenu.feed, c)}
              >
                <Icon className="h-4 w-4" />
                <span className="flex-1">{t(`categories.${c}`)}</span>
                {current && <CheckIcon />}
              </button>
            );
          })}
        </div>
      )}

      {deleting && (
        <Dialog title={t('feeds.confirmUnsubscribe')}>
          <p className="text-sm text-gray-600 dark:text-gray-300">
            {t('feeds.unsubscribeWarning', { title: feeds.find((f) => f.id === deleting)?.title ?? '' })}
          </p>
          <div className="mt-6 flex justify-end gap-3">
            <button type="button" className="rounded-md border border-gray-300 bg-field px-4 py-2 text-sm" onClick={() => setDeleting(null)}>
              {t('feeds.cancel')}
            </button>
            <button type="button" className="rounded-md bg-red-600 px-4 py-2 text-sm text-white hover:bg-red-700" onClick={confirmDelete}>
              {t('feeds.confirmDelete')}
            </button>
          </div>
        </Dialog>
      )}

      {renaming && (
        <Dialog title={t('feeds.renameFeed')}>
          <input
            autoFocus
            value={renameText}
            placeholder={t('feeds.renamePlaceholder')}
            onChange={(e) => setRenameText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') saveRename();
              if (e.key === 'Escape') {
                setRenaming(null);
                setRenameText('');
              }
            }}
            className="w-full rounded-md border border-edge px-3 py-2 text-sm focus:outline-none focus:ring-2 focus:ring-primary-500 dark:bg-gray-900"
          />
          <div className="mt-6 flex justify-end gap-3">
            <button
              type="button"
              className="rounded-md border border-gray-300 bg-field px-4 py-2 text-sm"
              onClick={() => {
                setRenaming(null);
                setRenameText('');
              }}
            >
              {t('feeds.cancel')}
            </button>
            <button
              type="button"
              disabled={!renameText.trim()}
              className="rounded-md bg-primary-600 px-4 py-2 text-sm text-white hover:bg-primary-700 disabled:opacity-50"
              onClick={saveRename}
            >
              {t('feeds.rename')}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}

function MenuItem({
  children,
  icon,
  onClick,
  disabled,
  danger,
}: {
  children: ReactNode;
  icon: ReactNode;
  onClick: () => void;
  disabled?: boolean;
  danger?: boolean;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      disabled={disabled}
      onClick={onClick}
      className={`flex w-full items-center gap-2 px-3 py-2 text-left text-sm disabled:cursor-not-allowed disabled:opacity-50 ${
        danger
          ? 'text-danger hover:bg-danger-tint'
          : 'text-body hover:bg-tint'
      }`}
    >
      {icon}
      {children}
    </button>
  );
}

export function Dialog({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50">
      <div role="dialog" className="mx-4 w-full max-w-md rounded-lg bg-surface p-6 shadow-xl">
        <h3 className="mb-2 text-lg font-semibold text-strong">{title}</h3>
        {children}
      </div>
    </div>
  );
}

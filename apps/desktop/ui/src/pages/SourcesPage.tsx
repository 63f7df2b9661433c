import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { addFeed, deleteFeed, exportOpmlToFile, getFeedStats, getFeeds, importOpml, refreshFeed, searchFeeds, updateFeed } from '../lib/native/api';
import { listen } from '../lib/native/bridge';
import type { Feed, FeedImportedPayload, FeedStats } from '../lib/native/types';
import FeedLogo from '../components/FeedLogo';
import { addFeedFailure } from '../lib/addFeedFailure';
import { ArticleIcon, AudioIcon, ImageIcon, SearchIcon, VideoIcon } from '../components/Icons';

const PAGE = 20;
const CATEGORIES = [
  ['article', ArticleIcon, 'bg-subtle text-gray-600 dark:text-gray-300'],
  ['audio', AudioIcon, 'bg-purple-100 text-purple-700 dark:bg-purple-900-a30 dark:text-purple-300'],
  ['video', VideoIcon, 'bg-red-100 text-red-700 dark:bg-red-900-a30 dark:text-red-300'],
  ['image', ImageIcon, 'bg-green-100 text-green-700 dark:bg-green-900-a30 dark:text-green-300'],
] as const;

/** Three ASCII characters or two non-ASCII code units (untrimmed) make a query; blank never does. */
export function isSearchQuery(text: string): boolean {
  if (!text.trim()) return false;
  let ascii = 0;
  let other = 0;
  for (let i = 0; i < text.length; i++) (text.charCodeAt(i) < 128 ? ascii++ : other++);
  return ascii >= 3 || other >= 2;
}

function badge(category: string | null | undefined) {
  const c = CATEGORIES.find(([v]) => v === category) ?? CATEGORIES[0];
  return c[2];
}

const dialogBtn = 'rounded-lg bg-primary-600 px-4 py-2 text-sm text-white hover:bg-primary-700';
const plainBtn = 'px-4 py-2 text-sm text-secondary';
const input = 'w-full rounded-lg border border-edge px-3 py-2 text-sm dark:bg-gray-700 dark:text-white';

function Dialog({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50">
      <div role="dialog" className="w-full max-w-md rounded-lg bg-surface p-6">
        <h3 className="mb-4 text-lg font-semibold text-strong">{title}</h3>
        {children}
      </div>
    </div>
  );
}

export default function SourcesPage() {
  const { t } = useTranslation();
  const [feeds, setFeeds] = useState<Feed[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [hasMore, setHasMore] = useState(true);
  const offset = useRef(0);
  const [search, setSearch] = useState('');
  const [searchMode, setSearchMode] = useState(false);
  const [chips, setChips] = useState<Set<string>>(new Set());
  const [stats, setStats] = useState<FeedStats | null>(null);
  const [addOpen, setAddOpen] = useState(false);
  const [addUrl, setAddUrl] = useState('');
  const [addCategory, setAddCategory] = useState('article');
  const [edit, setEdit] = useState<{ id: string; title: string; notes: string; pinned: boolean } | null>(null);
  const [importing, setImporting] = useState(false);
  const [importProgress, setImportProgress] = useState<{ current: string; imported: number; total: number } | null>(null);
  const [importResult, setImportResult] = useState<{ added: number; failed: number; skipped: number; invalid: number } | null>(null);
  // Only the newest list request may fill the list.
  const listSeq = useRef(0);

  const loadFeeds = async (reset: boolean) => {
    const mine = ++listSeq.current;
    const from = reset ? 0 : offset.current;
    if (reset) setLoading(true);
    else setLoadingMore(true);
    try {
      const page = await getFeeds(PAGE, from);
      if (mine !== listSeq.current) return;
      setFeeds((old) => (reset ? page : [...old, ...page]));
      offset.current = from + page.length;
      setHasMore(page.length === PAGE);
    } catch (e) {
      console.error('[SourcesPage] Failed to load feeds:', e);
    }
    if (mine === listSeq.current) {
      setLoading(false);
      setLoadingMore(false);
    }
  };
  const loadStats = () =>
    getFeedStats()
      .then(setStats)
      .catch((e) => console.error('[SourcesPage] Failed to load stats:', e));

  useEffect(() => {
    loadFeeds(true);
    loadStats();
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen<FeedImportedPayload>('feed:imported', (e) => {
      setImportProgress({ current: e.payload.title, imported: e.payload.total_imported, total: e.payload.total_feeds });
      loadFeeds(true);
    }).then((u) => (gone ? u() : (unlisten = u)));
    return () => {
      gone = true;
      unlisten?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onSearch = async (text: string) => {
    setSearch(text);
    if (!isSearchQuery(text)) {
      if (!text.trim()) {
        setSearchMode(false);
        await loadFeeds(true);
        loadStats();
      }
      return;
    }
    const mine = ++listSeq.current;
    setSearchMode(true);
    setLoading(true);
    try {
      const found = await searchFeeds(text, PAGE, 0);
      if (mine !== listSeq.current) return;
      setFeeds(found);
      setHasMore(found.length === PAGE);
      offset.current = found.length;
    } catch (e) {
      console.error('[SourcesPage] Search failed:', e);
    }
    if (mine === listSeq.current) setLoading(false);
  };

  const doAdd = async () => {
    const url = addUrl.trim();
    if (!url) return;
    try {
      await addFeed({ url, category: addCategory });
      setAddUrl('');
      setAddCategory('article');
      setAddOpen(false);
      await loadFeeds(true);
      loadStats();
    } catch (e) {
      console.error('[SourcesPage] Failed to add feed:', e);
      // The first line says what failed, the second why, when the cause is one the user can act on.
      const reason = addFeedFailure(e);
      window.alert(reason ? `${t('sources.failedToAdd')}\n${t(reason.key, reason.values)}` : t('sources.failedToAdd'));
    }
  };

  const doImport = () => {
    try {
      const picker = document.createElement('input');
      picker.type = 'file';
      picker.accept = '.opml,.xml';
      picker.onchange = async () => {
        const file = picker.files?.[0];
        if (!file) return;
        setImporting(true);
        setImportProgress({ current: 'Starting...', imported: 0, total: 0 });
        try {
          const text = await file.text();
          const r = await importOpml(text);
          setImportResult({ added: r.added.length, failed: r.failed.length, skipped: r.skipped.length, invalid: r.invalid.length });
          await loadFeeds(true);
          loadStats();
        } catch (e) {
          console.error('[SourcesPage] Failed to import OPML:', e);
          window.alert('Failed to import OPML');
        }
        setImporting(false);
        setImportProgress(null);
      };
      picker.click();
    } catch (e) {
      console.error('[SourcesPage] Could not open the file chooser:', e);
    }
  };

  const doExport = async () => {
    try {
      const r = await exportOpmlToFile();
      if (r.path) window.alert(t('sources.exportSuccess', { count: r.count, path: r.path }));
    } catch (e) {
      window.alert(t('sources.exportFailed', { error: e instanceof Error ? e.message : String(e) }));
    }
  };

  const visible = chips.size === 0 ? feeds : feeds.filter((f) => chips.has(f.category ?? ''));
  const grey = 'text-muted';

  return (
    <div className="mx-auto flex h-full max-w-6xl flex-col p-6">
      <h1 className="mb-6 text-2xl font-bold text-strong">{t('sources.title')}</h1>
      <div className="mb-6 flex flex-wrap items-center gap-4">
        <div className="relative w-full sm:w-auto sm:min-w-[280px] sm:max-w-[320px]">
          <SearchIcon width={16} height={16} aria-hidden="true" className="pointer-events-none absolute top-1/2 left-3 -translate-y-1/2 text-gray-400" />
          <input
            data-testid="source-search"
            value={search}
            placeholder={t('sources.searchPlaceholder')}
            onChange={(e) => onSearch(e.target.value)}
            className="w-full rounded-lg border border-edge bg-field py-2 pr-8 pl-10 text-sm focus:ring-2 focus:ring-primary-500 focus:outline-none"
          />
          {search && (
            <button type="button" aria-label="clear" className="absolute top-1/2 right-3 -translate-y-1/2 text-gray-400" onClick={() => onSearch('')}>
              ×
            </button>
          )}
        </div>
        <div className="flex">
          {CATEGORIES.map(([v, Icon], i) => {
            const on = chips.has(v);
            return (
              <button
                type="button"
                key={v}
                data-chip={v}
                aria-pressed={on}
                onClick={() => setChips((c) => {
                  const n = new Set(c);
                  if (n.has(v)) n.delete(v);
                  else n.add(v);
                  return n;
                })}
                className={`-ml-px flex items-center gap-1 border px-3 py-2 text-sm font-medium ${i === 0 ? 'rounded-l-lg' : ''} ${i === 3 ? 'rounded-r-lg' : ''} ${
                  on ? 'z-10 border-accent-edge bg-accent-wash text-accent-strong' : 'border-line-strong bg-field text-secondary hover:bg-gray-50 dark:hover:bg-gray-600'
                }`}
              >
                <Icon className="h-4 w-4" />
                {t(`categories.${v}`)}
              </button>
            );
          })}
        </div>
        <div className="ml-auto flex gap-2">
          <button type="button" disabled={importing} onClick={doImport} className="rounded-lg bg-subtle px-4 py-2 text-sm text-body hover:bg-gray-200 disabled:opacity-50 dark:hover:bg-gray-600">
            {importing ? t('sources.importing') : t('sources.importOPML')}
          </button>
          <button type="button" onClick={doExport} className="rounded-lg bg-subtle px-4 py-2 text-sm text-body hover:bg-gray-200 dark:hover:bg-gray-600">
            {t('sources.exportOPML')}
          </button>
          <button type="button" onClick={() => setAddOpen(true)} className="rounded-lg bg-primary-600 px-4 py-2 text-sm text-white hover:bg-primary-700">
            {t('sources.addFeed')}
          </button>
        </div>
      </div>
      {searchMode && <p className={`mb-4 text-xs ${grey}`}>{t('sources.searching')}</p>}
      {importProgress && (
        <div className="mb-6 rounded-lg border border-info-edge bg-info-tint p-4" data-testid="import-progress">
          <div className="flex items-center gap-3">
            <span className="h-5 w-5 animate-spin rounded-full border-b-2 border-blue-600" />
            <div>
              <p className="text-sm font-medium text-blue-900 dark:text-blue-300">{t('sources.importProgress', { current: importProgress.current })}</p>
              <p className="mt-1 text-xs text-blue-600">{t('sources.importProgressCount', { imported: importProgress.imported, total: importProgress.total })}</p>
            </div>
          </div>
          <div className="mt-3 h-2 rounded-full bg-blue-200">
            <div className="h-2 rounded-full bg-blue-600 transition-all duration-300" style={{ width: `${importProgress.total > 0 ? (importProgress.imported / importProgress.total) * 100 : 0}%` }} />
          </div>
        </div>
      )}
      <div
        className="overflow-y-auto [scrollbar-width:none]"
        style={{ maxHeight: 'calc(100vh - 320px)' }}
        onScroll={(e) => {
          const el = e.currentTarget;
          if (loadingMore || !hasMore || searchMode) return;
          if (el.scrollHeight - el.scrollTop - el.clientHeight < 50) loadFeeds(false);
        }}
        data-testid="source-list"
      >
        {loading ? (
          <p className={grey}>{t('sources.loadingFeeds')}</p>
        ) : feeds.length === 0 ? (
          <div className="rounded-lg border border-line bg-surface py-12 text-center">
            {searchMode ? (
              <p className={grey}>{t('sources.noSearchResults')}</p>
            ) : (
              <>
                <p className={grey}>{t('sources.noFeedsYet')}</p>
                <button type="button" className="mt-2 font-medium text-accent" onClick={() => setAddOpen(true)}>
                  {t('sources.addFirstFeed')}
                </button>
              </>
            )}
          </div>
        ) : (
          <div className="divide-y divide-subtle rounded-lg border border-line bg-surface">
            {visible.length === 0 && <p className={`py-6 text-center ${grey}`}>{t('sources.noSearchResults')}</p>}
            {visible.map((f) => (
              <div key={f.id} data-source-id={f.id} className="flex items-center gap-3 p-4 hover:bg-tint">
                <FeedLogo feed={f} size={40} />
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-2">
                    <span className="font-medium text-strong">{f.title}</span>
                    <span className={`rounded-full px-2 py-0.5 text-xs ${badge(f.category)}`}>{t(`categories.${f.category || 'article'}`)}</span>
                  </div>
                  <p className={`truncate text-sm ${grey}`}>{f.url}</p>
                  <p className="mt-1 text-xs text-faint">
                    {f.unread_count ?? 0} {t('sources.unread')}
                    {f.last_fetched_at && ` · ${t('sources.lastUpdated')}: ${new Date(f.last_fetched_at).toLocaleString()}`}
                  </p>
                </div>
                <div className="flex gap-2">
                  <button type="button" className="rounded px-3 py-1 text-sm text-secondary hover:bg-gray-100 dark:hover:bg-gray-600" onClick={() => f.id && setEdit({ id: f.id, title: f.title, notes: f.notes ?? '', pinned: !!f.is_pinned })}>
                    {t('feeds.edit')}
                  </button>
                  <button type="button" className="rounded px-3 py-1 text-sm text-accent hover:bg-primary-50 dark:hover:bg-primary-900-a20" onClick={async () => {
                    if (!f.id) return;
                    try {
                      await refreshFeed(f.id);
                      await loadFeeds(true);
                      loadStats();
                    } catch (e) {
                      console.error('[SourcesPage] Failed to refresh feed:', e);
                    }
                  }}>
                    {t('sources.refresh')}
                  </button>
                  <button type="button" className="rounded px-3 py-1 text-sm text-danger hover:bg-red-50 dark:hover:bg-red-900-a20" onClick={async () => {
                    if (!f.id || !window.confirm(t('sources.deleteConfirm'))) return;
                    try {
                      await deleteFeed(f.id);
                      await loadFeeds(true);
                      loadStats();
                    } catch (e) {
                      console.error('[SourcesPage] Failed to delete feed:', e);
                    }
                  }}>
                    {t('sources.delete')}
                  </button>
                </div>
              </div>
            ))}
            {loadingMore && (
              <div className={`flex items-center justify-center gap-2 p-4 ${grey}`}>
                <span className="h-5 w-5 animate-spin rounded-full border-b-2 border-primary-600" />
                {t('sources.loadingMore')}
              </div>
            )}
            {!hasMore && feeds.length > 0 && !searchMode && <p className="p-3 text-center text-xs text-gray-400">{t('sources.noMoreFeeds')}</p>}
          </div>
        )}
      </div>
      {stats && !searchMode && (
        <div className="mt-auto flex justify-end gap-4 border-t bg-gray-50 px-4 py-3 text-xs text-secondary dark:bg-gray-900-a50" data-testid="source-stats">
          <span>{t('sources.totalFeeds', { count: stats.total })}</span>
          <span className="text-gray-300">|</span>
          {CATEGORIES.map(([v]) => (
            <span key={v}>
              {t(`categories.${v}`)}: {stats[v]}
            </span>
          ))}
        </div>
      )}
      {addOpen && (
        <Dialog title={t('sources.addNewFeed')}>
          <input type="url" data-testid="add-url" className={input} value={addUrl} placeholder={t('sources.feedUrlPlaceholder')} onChange={(e) => setAddUrl(e.target.value)} />
          <p className="mt-4 mb-2 text-sm">{t('sources.category')}</p>
          <div className="grid grid-cols-2 gap-2">
            {CATEGORIES.map(([v]) => (
              <button type="button" key={v} onClick={() => setAddCategory(v)} className={`rounded-lg border px-3 py-2 text-sm ${addCategory === v ? 'border-accent-edge bg-accent-tint text-accent-strong' : 'border-line-strong text-body hover:bg-gray-50 dark:hover:bg-gray-700'}`}>
                {t(`categories.${v}`)}
              </button>
            ))}
          </div>
          <p className="mt-2 text-xs text-gray-400">{t('sources.categoryAutoDetect')}</p>
          <div className="mt-6 flex justify-end gap-2">
            <button type="button" className={plainBtn} onClick={() => setAddOpen(false)}>{t('sources.cancel')}</button>
            <button type="button" className={dialogBtn} onClick={doAdd}>{t('sources.add')}</button>
          </div>
        </Dialog>
      )}
      {edit && (
        <Dialog title={t('feeds.editFeed')}>
          <p className="mb-1 text-sm">{t('feeds.title')}</p>
          <input autoFocus className={input} value={edit.title} placeholder={t('feeds.renamePlaceholder')} onChange={(e) => setEdit({ ...edit, title: e.target.value })} />
          <p className="mt-3 mb-1 text-sm">{t('feeds.notes')}</p>
          <textarea rows={3} className={`${input} resize-none`} value={edit.notes} placeholder={t('feeds.notesPlaceholder')} onChange={(e) => setEdit({ ...edit, notes: e.target.value })} />
          <label className="mt-3 flex items-center gap-2 text-sm">
            <input type="checkbox" className="h-4 w-4" checked={edit.pinned} onChange={() => setEdit({ ...edit, pinned: !edit.pinned })} />
            {t('feeds.pinToTop')}
          </label>
          <div className="mt-6 flex justify-end gap-2">
            <button type="button" className={plainBtn} onClick={() => setEdit(null)}>{t('sources.cancel')}</button>
            <button type="button" className={dialogBtn} onClick={async () => {
              try {
                await updateFeed({ feedId: edit.id, customTitle: edit.title.trim() || undefined, notes: edit.notes.trim() || undefined, isPinned: edit.pinned });
                await loadFeeds(true);
              } catch (e) {
                console.error('[SourcesPage] Failed to save feed:', e);
              }
              setEdit(null);
            }}>{t('feeds.save')}</button>
          </div>
        </Dialog>
      )}
      {importResult && (
        <Dialog title={t('sources.importComplete')}>
          <div className="mb-6 space-y-2 text-sm">
            <p className="text-success">✓ {t('sources.importAdded', { count: importResult.added })}</p>
            {importResult.skipped > 0 && <p className={grey}>○ {t('sources.importSkipped', { count: importResult.skipped })}</p>}
            {importResult.failed > 0 && <p className="text-danger">✗ {t('sources.importFailed', { count: importResult.failed })}</p>}
            {importResult.invalid > 0 && <p className="text-danger">⚠ {t('sources.importInvalid', { count: importResult.invalid })}</p>}
          </div>
          <div className="flex justify-end">
            <button type="button" className={dialogBtn} onClick={() => setImportResult(null)}>{t('sources.ok')}</button>
          </div>
        </Dialog>
      )}
    </div>
  );
}

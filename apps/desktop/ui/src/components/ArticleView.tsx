import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  exportArticleToObsidian,
  getArticle,
  getHighlightsByArticle,
  getObsidianSettings,
  markArticleFavorite,
  markArticleRead,
} from '../lib/native/api';
import { shell } from '../lib/native/bridge';
import type { Article, Highlight } from '../lib/native/types';
import { useArticleStore } from '../stores/articleStore';
import { extractYouTubeId } from '../lib/media';
import { stripEventHandlers } from '../lib/eventHandlers';
import { PodcastPlayer, VideoPlayer, YouTubePlayer } from './Players';
import AISummaryCard, { useAISummary } from './AISummaryCard';
import ArticleContent, { type FontSize, type FontSizeConfig } from './ArticleContent';
import HighlightToolbar from './HighlightToolbar';
import { useHighlightCreation } from '../hooks/useHighlightCreation';
import { HIGHLIGHT_COLORS } from '../lib/highlightSelection';
import {
  ChevronLeftIcon,
  ChevronRightIcon,
  ExitFullscreenIcon,
  ExportIcon,
  ExternalLinkIcon,
  FullscreenIcon,
  HeartIcon,
  NextIcon,
  PreviousIcon,
  SparklesIcon,
} from './Icons';

export interface ArticleViewProps {
  articleId: string | null;
  fontSize?: FontSize;
  fontSizeConfig?: FontSizeConfig;
  onFontSizeChange?: (size: FontSize) => void;
  isFullscreen?: boolean;
  onToggleFullscreen?: () => void;
  onPrevFeed?: () => void;
  onNextFeed?: () => void;
  onPrevArticle?: () => void;
  onNextArticle?: () => void;
  canGoPrevFeed?: boolean;
  canGoNextFeed?: boolean;
  canGoPrevArticle?: boolean;
  canGoNextArticle?: boolean;
  savedScrollPosition?: number;
}

export function storedFontSize(): FontSize {
  const v = localStorage.getItem('article-font-size');
  return v === 'small' || v === 'large' ? v : 'medium';
}

/** Whether the article opens in the reader or in a player. */
export function articleKind(a: Pick<Article, 'enclosure_url' | 'enclosure_type' | 'url'>): 'audio' | 'video' | 'youtube' | 'reader' {
  if (a.enclosure_url && (a.enclosure_type ?? '').startsWith('audio/')) return 'audio';
  if (a.enclosure_url && (a.enclosure_type ?? '').startsWith('video/')) return 'video';
  if (extractYouTubeId(a.url)) return 'youtube';
  return 'reader';
}

export function hasReadableText(a: Pick<Article, 'content_html' | 'summary'>): boolean {
  return /\S/.test(a.content_html ?? '') || /\S/.test(a.summary ?? '');
}


export default function ArticleView(props: ArticleViewProps) {
  const { t } = useTranslation();
  const article = useArticleStore((s) => s.currentArticle);
  const setCurrentArticle = useArticleStore((s) => s.setCurrentArticle);
  const markAsRead = useArticleStore((s) => s.markAsRead);
  const toggleFavorite = useArticleStore((s) => s.toggleFavorite);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [highlights, setHighlights] = useState<Highlight[]>([]);
  const [step, setStep] = useState<FontSize>(() => props.fontSize ?? storedFontSize());
  const [exporting, setExporting] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const ai = useAISummary();
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const menuRef = useRef<HTMLDivElement | null>(null);
  const toolbar = useHighlightCreation(article?.id ?? null, !!article?.content_html?.trim(), scrollRef, setHighlights);

  useEffect(() => {
    if (props.fontSize) setStep(props.fontSize);
  }, [props.fontSize]);

  useEffect(() => {
    window.__articleViewScrollRef = scrollRef;
    return () => {
      window.__articleViewScrollRef = undefined;
    };
  }, []);

  useEffect(() => {
    const id = props.articleId;
    ai.clearResult();
    if (id === null) {
      setCurrentArticle(null);
      setError(null);
      setHighlights([]);
      return;
    }
    let live = true;
    setLoading(true);
    setError(null);
    setHighlights([]);
    (async () => {
      try {
        const a = await getArticle(id);
        if (!live) return;
        if (!a) {
          setError(t('articles.notFound', { id }));
          setCurrentArticle(null);
          return;
        }
        setCurrentArticle(a);
        if (!a.is_read && hasReadableText(a)) {
          await markArticleRead(id, true);
          if (!live) return;
          markAsRead(id);
          window.__feedListDecrement?.(a.feed_id);
        }
      } catch (e) {
        if (!live) return;
        setError(t('articles.loadFailed', { message: e instanceof Error ? e.message : String(e) }));
        setCurrentArticle(null);
      } finally {
        if (live) setLoading(false);
      }
    })();
    getHighlightsByArticle(id)
      .then((h) => live && setHighlights(h))
      .catch((e) => console.error('[ArticleView] Failed to load highlights:', e));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.articleId]);

  useEffect(() => {
    if (loading || !article || !props.savedScrollPosition) return;
    const timer = setTimeout(() => scrollRef.current?.scrollTo({ top: props.savedScrollPosition, behavior: 'instant' as ScrollBehavior }), 300);
    return () => clearTimeout(timer);
  }, [loading, article, props.savedScrollPosition]);

  useLayoutEffect(() => {
    if (!menu || !menuRef.current) return;
    const w = menuRef.current.offsetWidth || 180;
    const h = menuRef.current.offsetHeight || 200;
    let { x, y } = menu;
    if (x + w > window.innerWidth) x -= w;
    if (y + h > window.innerHeight) y = window.innerHeight - h - 10;
    if (x < 0) x = 10;
    if (y < 0) y = 10;
    if (x !== menu.x || y !== menu.y) setMenu({ x, y });
  }, [menu]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener('click', close);
    return () => window.removeEventListener('click', close);
  }, [menu]);

  const center = (node: React.ReactNode, cls = 'text-muted') => (
    <div className={`flex h-full items-center justify-center text-center ${cls}`}>{node}</div>
  );
  if (props.articleId === null) return center(<p className="text-lg">{t('articles.selectArticle')}</p>);
  if (loading) return center(<p>{t('articles.loading')}</p>);
  if (error)
    return center(
      <div data-testid="article-error">
        <p className="font-medium">{t('articles.errorLoading')}</p>
        <p className="text-sm">{error}</p>
      </div>,
      'text-danger-bright',
    );
  if (!article) return center(<p>{t('articles.noArticleSelected')}</p>);
  const kind = articleKind(article);
  if (kind === 'audio') return <PodcastPlayer article={article} />;
  if (kind === 'video') return <VideoPlayer article={article} />;
  if (kind === 'youtube') return <YouTubePlayer article={article} />;

  const setSize = (s: FontSize) => {
    setStep(s);
    props.onFontSizeChange?.(s);
  };

  const toggleFav = async () => {
    const next = !article.is_favorite;
    try {
      await markArticleFavorite(article.id, next);
      toggleFavorite(article.id, next);
    } catch (e) {
      console.error('[ArticleView] Failed to toggle favorite:', e);
    }
  };

  const exportNote = async () => {
    if (exporting) return;
    setExporting(true);
    let openAfter: string | null = null;
    try {
      const r = await exportArticleToObsidian(article.id);
      if (r.success) {
        const s = await getObsidianSettings();
        if (s.open_after_save && r.file_path) openAfter = r.file_path;
        else alert(t('obsidian.exportSuccess', { path: r.file_path }));
      } else {
        alert(t('obsidian.exportError', { error: r.message }));
      }
    } catch (e) {
      console.error('[ArticleView] Failed to export to Obsidian:', e);
      alert(t('obsidian.exportError', { error: e instanceof Error ? e.message : String(e) }));
    } finally {
      setExporting(false);
    }
    if (openAfter) {
      const file = openAfter;
      try {
        await shell.open('obsidian://open?path=' + encodeURIComponent(file));
      } catch (e) {
        console.error('[ArticleView] Failed to open the note in Obsidian:', e);
        try {
          await shell.open(file);
        } catch (e2) {
          console.error('[ArticleView] Failed to open the note file:', e2);
          alert(t('obsidian.exportSuccess', { path: file }));
        }
      }
    }
  };

  const summarize = () => {
    if (!article.content_html) return;
    // An inert document: nothing of the article is fetched or run while its text is read.
    const text = new DOMParser().parseFromString(stripEventHandlers(article.content_html), 'text/html').body.textContent ?? '';
    ai.generateSummary(text, article.title, article.url);
  };

  const navItem = (label: string, icon: React.ReactNode, enabled: boolean | undefined, go?: () => void) => (
    <button
      type="button"
      role="menuitem"
      disabled={!enabled}
      onClick={() => {
        setMenu(null);
        go?.();
      }}
      className="flex w-full items-center gap-2 px-3 py-2 text-left text-sm text-body hover:bg-tint disabled:opacity-30"
    >
      {icon}
      {label}
    </button>
  );

  const floatBtn = (short: string, tip: string, icon: React.ReactNode, enabled: boolean | undefined, go?: () => void) => (
    <button
      type="button"
      title={tip}
      disabled={!enabled}
      onClick={go}
      className="flex flex-col items-center px-3 py-2 text-body hover:text-primary-600 disabled:cursor-not-allowed disabled:opacity-30"
    >
      {icon}
      <span className="text-[10px]">{short}</span>
    </button>
  );

  return (
    <div
      className="flex h-full flex-col bg-surface"
      onContextMenu={(e) => {
        e.preventDefault();
        if ((window.getSelection()?.toString() ?? '').trim()) return;
        setMenu({ x: e.clientX, y: e.clientY });
      }}
    >
      <div className="border-b border-line px-4 py-6">
        {/* One line at any pane width: the feed title gives way first, keeping a few letters, and
            in a narrow pane the date steps out so that the controls stay whole. */}
        <div className="@container flex items-center gap-2 text-sm text-muted" data-testid="reader-header-row">
          <span className="min-w-10 truncate" data-testid="reader-feed-title" title={article.feed_title}>
            {article.feed_title}
          </span>
          <span className="shrink-0 @max-sm:hidden">·</span>
          <span className="shrink-0 whitespace-nowrap @max-sm:hidden">{article.published_at ? new Date(article.published_at).toLocaleDateString() : ''}</span>
          <span className="shrink-0">·</span>
          <button
            type="button"
            title={t('articles.original')}
            className="shrink-0 text-accent"
            onClick={() => {
              if (/^https?:\/\//i.test(article.url)) shell.open(article.url).catch((e) => console.error('[ArticleView] Failed to open the article page:', e));
            }}
          >
            <ExternalLinkIcon className="h-4 w-4" />
          </button>
          <button type="button" data-testid="favorite-button" title={article.is_favorite ? t('articles.unfavorite') : t('articles.favorite')} className="flex h-7 w-7 shrink-0 items-center justify-center rounded" onClick={toggleFav}>
            <HeartIcon className={`h-4 w-4 ${article.is_favorite ? 'text-red-500' : 'text-gray-400'}`} />
          </button>
          <button
            type="button"
            title={t('obsidian.exportTitle')}
            disabled={exporting}
            className={`flex h-7 w-7 shrink-0 items-center justify-center rounded ${exporting ? 'animate-pulse' : ''}`}
            onClick={exportNote}
          >
            <ExportIcon className="h-4 w-4" />
          </button>
          {article.content_html && (
            <button
              type="button"
              title={ai.loading ? t('ai.generating') : t('ai.generateSummary')}
              disabled={ai.loading}
              className={`flex h-7 w-7 shrink-0 items-center justify-center rounded ${ai.loading ? 'animate-pulse' : ''}`}
              onClick={summarize}
            >
              <SparklesIcon className="h-4 w-4 text-amber-600 dark:text-amber-400" />
            </button>
          )}
          <div className="ml-auto flex shrink-0 rounded-md bg-subtle p-0.5" role="group" aria-label={t('articleView.fontSize')}>
            {(['small', 'medium', 'large'] as const).map((s) => (
              <button
                type="button"
                key={s}
                title={t(`articleView.${s}`)}
                data-font-size={s}
                aria-pressed={step === s}
                onClick={() => setSize(s)}
                className={`rounded px-2 py-0.5 ${step === s ? 'bg-surface text-primary-700 shadow-sm dark:text-primary-400' : ''}`}
                style={{ fontSize: (props.fontSizeConfig?.[s] ?? { small: 14, medium: 16, large: 20 }[s]) }}
              >
                A
              </button>
            ))}
          </div>
        </div>
        <h1 className="mt-2 text-xl font-bold text-strong">{article.title}</h1>
        {article.author && (
          <p className="mt-1 text-sm text-muted">
            {t('articles.by')} {article.author}
          </p>
        )}
      </div>
      <div className="flex min-h-0 flex-1 flex-col">
        {(ai.result || ai.loading || ai.error) && (
          <div className="px-4 py-6">
            <AISummaryCard result={ai.result} loading={ai.loading} error={ai.error} onRetry={summarize} onClose={ai.clearResult} />
          </div>
        )}
        <ArticleContent
          key={article.id}
          articleId={article.id}
          contentHtml={article.content_html}
          summary={article.summary}
          articleUrl={article.url}
          fontSize={step}
          fontSizeConfig={props.fontSizeConfig}
          highlights={highlights}
          enableTextSelection={false}
          scrollContainerRef={scrollRef}
          onTextSelect={toolbar.showHighlightToolbar}
        >
          <HighlightToolbar {...toolbar.toolbarProps} colors={HIGHLIGHT_COLORS} />
        </ArticleContent>
      </div>

      {menu && (
        <div ref={menuRef} role="menu" className="fixed z-50 min-w-[160px] rounded-lg border border-line bg-surface py-1 shadow-lg" style={{ left: menu.x, top: menu.y }}>
          {navItem(
            props.isFullscreen ? t('articleView.exitFullscreen') : t('articleView.fullscreen'),
            props.isFullscreen ? <ExitFullscreenIcon className="h-4 w-4" /> : <FullscreenIcon className="h-4 w-4" />,
            true,
            props.onToggleFullscreen,
          )}
          <div className="my-1 h-px bg-subtle" />
          {navItem(t('articleView.prevFeed'), <PreviousIcon className="h-4 w-4" />, props.canGoPrevFeed, props.onPrevFeed)}
          {navItem(t('articleView.prevArticle'), <ChevronLeftIcon className="h-4 w-4" />, props.canGoPrevArticle, props.onPrevArticle)}
          {navItem(t('articleView.nextArticle'), <ChevronRightIcon className="h-4 w-4" />, props.canGoNextArticle, props.onNextArticle)}
          {navItem(t('articleView.nextFeed'), <NextIcon className="h-4 w-4" />, props.canGoNextFeed, props.onNextFeed)}
        </div>
      )}

      {props.isFullscreen && (
        <div className="fixed right-6 bottom-6 z-40 flex flex-col items-center rounded-lg border border-line bg-surface shadow-lg">
          {floatBtn(t('articleView.prevFeedShort'), t('articleView.prevFeed'), <PreviousIcon className="h-5 w-5" />, props.canGoPrevFeed, props.onPrevFeed)}
          <div className="h-px w-8 bg-line" />
          {floatBtn(t('articleView.prevArticleShort'), t('articleView.prevArticle'), <ChevronLeftIcon className="h-5 w-5" />, props.canGoPrevArticle, props.onPrevArticle)}
          {floatBtn(t('articleView.nextArticleShort'), t('articleView.nextArticle'), <ChevronRightIcon className="h-5 w-5" />, props.canGoNextArticle, props.onNextArticle)}
          <div className="h-px w-8 bg-line" />
          {floatBtn(t('articleView.nextFeedShort'), t('articleView.nextFeed'), <NextIcon className="h-5 w-5" />, props.canGoNextFeed, props.onNextFeed)}
        </div>
      )}
    </div>
  );
}

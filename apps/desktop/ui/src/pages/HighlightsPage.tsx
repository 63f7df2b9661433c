import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { deleteHighlight, getArticle, getHighlights, getHighlightsByArticle } from '../lib/native/api';
import type { Article, Highlight } from '../lib/native/types';
import ArticleContent, { type FontSize } from '../components/ArticleContent';
import { DeleteIcon } from '../components/Icons';
import { safeColor } from '../lib/highlightUtils';

export function HighlightContextView({ highlightId, articleId, fontSize = 'medium' }: { highlightId: string | null; articleId: string | null; fontSize?: FontSize }) {
  const { t } = useTranslation();
  const [article, setArticle] = useState<Article | null>(null);
  const [highlights, setHighlights] = useState<Highlight[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (articleId === null) {
      setArticle(null);
      setHighlights([]);
      return;
    }
    let live = true;
    setLoading(true);
    setError(null);
    Promise.all([getArticle(articleId), getHighlightsByArticle(articleId)])
      .then(([a, h]) => {
        if (!live) return;
        setArticle(a);
        setHighlights(h);
      })
      .catch((e) => {
        if (!live) return;
        console.error('[HighlightContextView] Failed to load:', e);
        setError(e instanceof Error ? e.message : String(e));
      })
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [articleId]);

  const center = 'flex h-full items-center justify-center';
  if (articleId === null) return <div className={`${center} text-sm text-gray-400`}>{t('highlights.selectToView')}</div>;
  if (loading) return <div className={`${center} text-gray-500`}>{t('articles.loading')}</div>;
  if (error) return <div className={`${center} text-sm text-danger-bright`}>{error}</div>;
  if (!article) return null;
  if (article.enclosure_url && (article.enclosure_type ?? '').startsWith('audio/'))
    return (
      <div className="flex h-full flex-col bg-surface">
        <div className="border-b px-4 py-6 dark:border-gray-700">
          <h2 className="text-lg font-bold">{article.title}</h2>
          <p className="mt-1 text-sm text-gray-500">{article.feed_title}</p>
        </div>
        <div className="flex flex-1 items-center justify-center px-6">{t('podcast.showNotes')}</div>
      </div>
    );
  return (
    <div className="flex h-full flex-col bg-surface">
      <div className="border-b px-4 py-3 dark:border-gray-700">
        <h2 className="truncate text-lg font-bold">{article.title}</h2>
        <p className="mt-1 text-sm text-gray-500">
          {article.feed_title} · {article.published_at ? new Date(article.published_at).toLocaleDateString() : ''}
        </p>
      </div>
      <ArticleContent
        key={article.id}
        articleId={article.id}
        contentHtml={article.content_html}
        summary={article.summary}
        articleUrl={article.url}
        fontSize={fontSize}
        highlights={highlights}
        scrollToHighlightId={highlightId ?? undefined}
        enableTextSelection={false}
      />
    </div>
  );
}

export default function HighlightsPage() {
  const { t } = useTranslation();
  const [highlights, setHighlights] = useState<Highlight[]>([]);
  const [loading, setLoading] = useState(true);
  const [selected, setSelected] = useState<Highlight | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; id: string } | null>(null);

  useEffect(() => {
    getHighlights()
      .then(setHighlights)
      .catch((e) => console.error('Failed to load highlights:', e))
      .finally(() => setLoading(false));
  }, []);
  useEffect(() => {
    if (!menu) return;
    const close = (e: MouseEvent) => {
      if (!(e.target as Element).closest('[data-highlight-menu]')) setMenu(null);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [menu]);

  if (loading) return <div className="flex h-full items-center justify-center text-gray-500">{t('highlights.loading')}</div>;
  return (
    <div className="flex h-full">
      <div className="w-1/2 max-w-lg overflow-y-auto border-r border-line bg-surface">
        <div className="border-b p-4 dark:border-gray-700">
          <h1 className="text-lg font-semibold">{t('highlights.title')}</h1>
          <p className="mt-1 text-sm text-gray-500">{t('highlights.saved', { count: highlights.length })}</p>
        </div>
        {highlights.length === 0 ? (
          <div className="p-8 text-center text-gray-500">
            <p className="mb-2">{t('highlights.noHighlights')}</p>
            <p className="text-sm">{t('highlights.selectHint')}</p>
          </div>
        ) : (
          <div className="divide-y divide-subtle">
            {highlights.map((h) => (
              <button
                type="button"
                key={h.id}
                data-highlight-entry={h.id}
                onClick={() => setSelected(h)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  setMenu({ x: e.clientX, y: e.clientY, id: h.id });
                }}
                className={`block w-full p-4 text-left transition-colors ${selected?.id === h.id ? 'bg-accent-wash' : 'hover:bg-tint'}`}
              >
                <p className="mb-2 line-clamp-3 border-l-2 pl-3 text-strong" style={{ borderLeftColor: safeColor(h.color) ?? undefined }}>
                  “{h.text}”
                </p>
                <p className="flex gap-2 text-sm text-muted">
                  <span className="truncate font-medium">{h.article_title}</span>
                  <span>·</span>
                  <span className="truncate">{h.feed_title}</span>
                </p>
              </button>
            ))}
          </div>
        )}
      </div>
      <div className="flex-1 overflow-hidden bg-canvas">
        <HighlightContextView highlightId={selected?.id ?? null} articleId={selected?.article_id ?? null} fontSize="medium" />
      </div>
      {menu && (
        <div data-highlight-menu className="fixed z-50 min-w-[120px] rounded-lg border border-line bg-surface py-1 shadow-lg" style={{ left: menu.x, top: menu.y }}>
          <button
            type="button"
            className="flex w-full items-center gap-2 px-4 py-2 text-left text-sm text-danger hover:bg-subtle"
            onClick={async () => {
              const id = menu.id;
              try {
                await deleteHighlight(id);
                setHighlights((list) => list.filter((h) => h.id !== id));
                if (selected?.id === id) setSelected(null);
              } catch (e) {
                console.error('Failed to delete highlight:', e);
              }
              setMenu(null);
            }}
          >
            <DeleteIcon className="h-4 w-4" />
            {t('highlights.delete')}
          </button>
        </div>
      )}
    </div>
  );
}

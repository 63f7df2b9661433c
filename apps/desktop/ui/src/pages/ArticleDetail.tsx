import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { getArticle, markArticleRead } from '../lib/native/api';
import { shell } from '../lib/native/bridge';
import { decodeEscapedContent, linkAction, sanitizeArticleHtml } from '../lib/articleRender';
import type { Article } from '../lib/native/types';
import { BackIcon } from '../components/Icons';

export interface ArticleDetailProps {
  articleId: string | null;
  onBack: () => void;
}

export default function ArticleDetail({ articleId, onBack }: ArticleDetailProps) {
  const { t } = useTranslation();
  const [article, setArticle] = useState<Article | null>(null);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    if (articleId === null) return;
    let live = true;
    setLoading(true);
    (async () => {
      try {
        const a = await getArticle(articleId);
        if (!live) return;
        setArticle(a);
        if (a && !a.is_read) await markArticleRead(articleId, true);
      } catch (e) {
        console.error('Failed to load article:', e);
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [articleId]);

  if (articleId === null) return <div className="flex h-full items-center justify-center text-gray-500">{t('articles.noArticleSelected')}</div>;
  if (loading) return <div className="flex h-full items-center justify-center text-gray-500">{t('articles.loading')}</div>;

  const open = (e: React.MouseEvent) => {
    const a = (e.target as Element).closest('a');
    if (!a) return;
    e.preventDefault();
    const act = linkAction(a.getAttribute('href'), article?.url ?? null);
    if (act.kind === 'open') shell.open(act.url).catch((err) => console.error('Failed to open link:', err));
  };
  const websiteLink = article?.url ? (
    <a href={article.url} target="_blank" rel="noopener noreferrer" className="text-accent hover:underline" onClick={open}>
      {t('articles.readOnWebsite')}
    </a>
  ) : null;

  return (
    <div className="flex h-full flex-col bg-surface" data-view="article">
      <div className="border-b border-line px-4 py-6">
        <button type="button" onClick={onBack} className="mb-4 flex items-center gap-2 text-muted hover:text-gray-900">
          <BackIcon className="h-5 w-5" />
          {t('articles.backToFeed')}
        </button>
        {article && (
          <>
            <h1 className="text-2xl font-bold text-strong">{article.title}</h1>
            <div className="mt-2 flex gap-4 text-sm text-muted">
              <span>{article.feed_title}</span>
              {article.author && <span>· {article.author}</span>}
              <span>· {article.published_at ? new Date(article.published_at).toLocaleDateString() : ''}</span>
            </div>
          </>
        )}
      </div>
      <div className="flex-1 overflow-y-auto px-8 py-6">
        {article?.content_html ? (
          <article
            className="article-content mx-auto max-w-3xl"
            onClick={open}
            dangerouslySetInnerHTML={{ __html: sanitizeArticleHtml(decodeEscapedContent(article.content_html)) }}
          />
        ) : article?.summary ? (
          <div className="mx-auto max-w-3xl">
            <p className="whitespace-pre-wrap leading-relaxed">{article.summary}</p>
            <div className="mt-6 rounded-lg border border-line-strong bg-tint p-4 text-sm">
              {t('articles.contentFetching')} {websiteLink}
            </div>
          </div>
        ) : (
          <div className="py-12 text-center text-gray-500">
            <p>{t('articles.contentNotAvailable')}</p>
            {article && websiteLink && <p className="mt-2">{websiteLink}</p>}
          </div>
        )}
      </div>
    </div>
  );
}

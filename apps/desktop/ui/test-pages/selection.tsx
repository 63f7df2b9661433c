// The article renderer with selection reporting on, hosted the way the reader pane hosts it, for the
// article named by `?article=ID` (the real core answers through the headless shell).
import { useEffect, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import '../src/i18n';
import '../src/styles.css';
import ArticleContent from '../src/components/ArticleContent';
import HighlightToolbar from '../src/components/HighlightToolbar';
import { useHighlightCreation } from '../src/hooks/useHighlightCreation';
import { HIGHLIGHT_COLORS } from '../src/lib/highlightSelection';
import { getArticle, getHighlightsByArticle } from '../src/lib/native/api';
import type { Article, Highlight } from '../src/lib/native/types';

function SelectionHost({ articleId }: { articleId: string }) {
  const [article, setArticle] = useState<Article | null>(null);
  const [highlights, setHighlights] = useState<Highlight[]>([]);
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const toolbar = useHighlightCreation(article?.id ?? null, !!article?.content_html?.trim(), scrollRef, setHighlights);
  useEffect(() => {
    getArticle(articleId).then(setArticle);
    getHighlightsByArticle(articleId).then(setHighlights);
  }, [articleId]);
  if (!article) return null;
  return (
    <div className="flex h-screen flex-col bg-surface">
      <ArticleContent
        articleId={article.id}
        contentHtml={article.content_html}
        summary={article.summary}
        articleUrl={article.url}
        highlights={highlights}
        enableTextSelection
        scrollContainerRef={scrollRef}
        onTextSelect={toolbar.showHighlightToolbar}
      >
        <HighlightToolbar {...toolbar.toolbarProps} colors={HIGHLIGHT_COLORS} />
      </ArticleContent>
    </div>
  );
}

const articleId = new URLSearchParams(location.search).get('article') ?? '';
createRoot(document.getElementById('root')!).render(<SelectionHost articleId={articleId} />);

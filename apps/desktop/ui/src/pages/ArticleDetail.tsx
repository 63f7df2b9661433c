export interface ArticleDetailProps {
  articleId: string | null;
  onBack: () => void;
}

// Placeholder until the full-page article view is built.
export default function ArticleDetail({ articleId }: ArticleDetailProps) {
  return <div className="h-full" data-view="article" data-article-id={articleId ?? ''} />;
}

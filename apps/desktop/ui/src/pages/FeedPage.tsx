import type { ReadingProgress } from '../stores/readingProgress';

export interface FeedPageProps {
  onSelectArticle: (articleId: string) => void;
  savedProgress: ReadingProgress | null;
}

// Placeholder until the feed page (sidebar, article list, reader) is built.
export default function FeedPage(_props: FeedPageProps) {
  return <div className="h-full" data-view="feed" />;
}

// Placeholder until this view is built.
export default function HighlightsPage() {
  return <div className="h-full" data-view="HighlightsPage" />;
}

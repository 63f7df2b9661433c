// Placeholder until this view is built.
export default function ReadingStatsPage() {
  return <div className="h-full" data-view="ReadingStatsPage" />;
}

// Placeholder until this view is built.
export default function SourcesPage() {
  return <div className="h-full" data-view="SourcesPage" />;
}

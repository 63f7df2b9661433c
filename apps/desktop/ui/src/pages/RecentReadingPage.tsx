export default function RecentReadingPage() {
  return (
    <div className="p-6">
      <h1 className="mb-6 text-2xl font-bold text-strong">最近阅读</h1>
      <p className="text-muted">功能重构中...</p>
    </div>
  );
}

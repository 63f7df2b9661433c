export default function RecentReadingPage() {
  return (
    <div className="p-6">
      <h1 className="mb-6 text-2xl font-bold text-[#111827] dark:text-white">最近阅读</h1>
      <p className="text-[#6b7280] dark:text-[#9ca3af]">功能重构中...</p>
    </div>
  );
}

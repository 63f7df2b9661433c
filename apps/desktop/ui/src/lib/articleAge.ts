// The age text of an article in the list: English in both interface languages.
export function articleAge(publishedAt: string | null | undefined, now = Date.now()): string {
  if (!publishedAt) return '';
  const t = new Date(publishedAt).getTime();
  if (Number.isNaN(t)) return '';
  const hours = Math.floor((now - t) / 3_600_000);
  const days = Math.floor(hours / 24);
  if (hours < 1) return 'Just now';
  if (hours < 24) return `${hours}h ago`;
  if (days < 7) return `${days}d ago`;
  return new Date(t).toLocaleDateString();
}

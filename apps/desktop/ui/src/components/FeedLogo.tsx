import { useEffect, useState } from 'react';
import { getFeedLogoPath, refreshFeedLogo } from '../lib/native/api';
import { convertFileSrc } from '../lib/native/bridge';
import type { Feed } from '../lib/native/types';
import { tileColor } from '../lib/tileColor';

const svg = (body: string) =>
  'data:image/svg+xml,' +
  encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">${body}</svg>`,
  );

const CATEGORY_ICONS: Record<string, string> = {
  article: svg('<path d="M4 22h16a2 2 0 0 0 2-2V4a2 2 0 0 0-2-2H8a2 2 0 0 0-2 2v16a2 2 0 0 0-2 2z"/><path d="M6 18h12"/><path d="M6 14h12"/><path d="M6 10h12"/>'),
  audio: svg('<polygon points="11 5 6 9 2 9 2 15 6 15 11 19 11 5"/><path d="M19.07 4.93a10 10 0 0 1 0 14.14M15.54 8.46a5 5 0 0 1 0 7.07"/>'),
  video: svg('<rect x="2" y="5" width="20" height="14" rx="2"/><path d="m10 9 5 3-5 3V9z"/>'),
  image: svg('<rect x="2" y="4" width="20" height="16" rx="2"/><circle cx="8" cy="10" r="2"/><path d="m8 16 4-4 4 4"/>'),
};

export function categoryIcon(category: string | null | undefined): string {
  return CATEGORY_ICONS[category || 'article'] ?? CATEGORY_ICONS.article;
}

export default function FeedLogo({ feed, size = 32 }: { feed: Feed; size?: number }) {
  const [logo, setLogo] = useState<string | null>(null);
  const [attempted, setAttempted] = useState(false);

  useEffect(() => {
    let live = true;
    const show = async () => {
      const p = await getFeedLogoPath(feed.id);
      if (live && p) setLogo(convertFileSrc(p));
    };
    if (feed.logo_path) {
      show().catch(() => {});
    } else if (!attempted && feed.site_url) {
      setAttempted(true);
      refreshFeedLogo(feed.id)
        .then((r) => (r ? show() : undefined))
        .catch((e) => console.debug(`[FeedLogo] Failed to fetch logo for feed ${feed.id}:`, e));
    }
    return () => {
      live = false;
    };
  }, [feed.id, feed.logo_path, feed.site_url, attempted]);

  if (logo) {
    return (
      <img
        src={logo}
        alt={feed.title}
        width={size}
        height={size}
        className="shrink-0 rounded object-cover"
        style={{ width: size, height: size }}
        onError={() => setLogo(null)}
      />
    );
  }
  return (
    <span
      className="inline-flex shrink-0 items-center justify-center rounded"
      style={{ width: size, height: size, backgroundColor: tileColor(feed.title ?? '') }}
      data-testid="feed-tile"
    >
      <img src={categoryIcon(feed.category)} alt={feed.title} style={{ width: size * 0.6, height: size * 0.6, filter: 'brightness(0) invert(1)' }} />
    </span>
  );
}

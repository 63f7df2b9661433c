// Helpers of the audio and video players.

// The podcast host whose redirect addresses carry the audio file in the `jt` parameter.
const XIMALAYA = 'ximalaya.com';

export function parsePodcastUrl(url: string | null | undefined): string | null {
  if (!url) return null;
  if (url.includes(XIMALAYA) && url.includes('jt=')) {
    try {
      const jt = new URL(url).searchParams.get('jt');
      if (jt) return jt;
    } catch (e) {
      console.warn('[parsePodcastUrl] Failed to parse address:', e);
    }
  }
  return url;
}

export function formatPlaybackTime(seconds: number): string {
  if (typeof seconds !== 'number' || Number.isNaN(seconds) || seconds < 0 || !Number.isFinite(seconds)) return '00:00';
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

const ID = '[A-Za-z0-9_-]{11}';
export function extractYouTubeId(url: string | null | undefined): string | null {
  if (!url) return null;
  const first = new RegExp(`(?:youtube\\.com/(?:watch\\?v=|v/|embed/)|youtu\\.be/)(${ID})`).exec(url);
  if (first) return first[1];
  const second = new RegExp(`youtube\\.com/watch\\?.*v=(${ID})`).exec(url);
  return second ? second[1] : null;
}

export function youTubeEmbedUrl(id: string): string {
  return `https://www.youtube.com/embed/${id}?rel=0`;
}

/** The first quoted image address of the article HTML (the cover or poster). */
export function firstImageSrc(html: string | null | undefined): string | null {
  const m = /<img[^>]+src=["']([^"']+)["']/.exec(html ?? '');
  return m ? m[1] : null;
}

export const SPEEDS = [0.5, 0.8, 1, 1.2, 1.5, 2];
export function nextSpeed(rate: number): number {
  const i = SPEEDS.indexOf(rate);
  return SPEEDS[(i + 1) % SPEEDS.length];
}

export function clampTime(t: number, duration: number): number {
  return Math.max(0, Math.min(duration, t));
}

export function storedPosition(key: string): number {
  const v = parseFloat(localStorage.getItem(key) ?? '');
  return Number.isFinite(v) && v > 0 ? v : 0;
}

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { markArticleFavorite, markArticleRead } from '../lib/native/api';
import { shell } from '../lib/native/bridge';
import { getAssetUrl } from '../lib/assetUrls';
import { sanitizeArticleHtml, linkAction } from '../lib/articleRender';
import type { Article } from '../lib/native/types';
import {
  clampTime,
  extractYouTubeId,
  firstImageSrc,
  formatPlaybackTime,
  nextSpeed,
  parsePodcastUrl,
  storedPosition,
  youTubeEmbedUrl,
} from '../lib/media';
import { useArticleStore } from '../stores/articleStore';
import { AlarmIcon, ExternalLinkIcon, FullscreenIcon, HeartIcon, MicrophoneIcon, VolumeHighIcon, VolumeLowIcon, VolumeMuteIcon } from './Icons';

const SAVE_MS = 5000;

/** Marks the article read once playback starts (or the embed loads). */
function useMarkRead(article: Article) {
  const markAsRead = useArticleStore((s) => s.markAsRead);
  return () => {
    if (useArticleStore.getState().currentArticle?.is_read ?? article.is_read) return;
    markArticleRead(article.id, true).catch(() => {});
    markAsRead(article.id);
    window.__feedListDecrement?.(article.feed_id);
  };
}

/** The cover or poster: the first image of the article, with its placeholder resolved. */
function useCover(html: string | null) {
  const [cover, setCover] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const src = firstImageSrc(html);
    if (!src) return;
    const asset = /^\{\{asset:([^}]+)\}\}$/.exec(src);
    const pending = /^\{\{img:(.+)\}\}$/.exec(src);
    if (asset) getAssetUrl(asset[1]).then((u) => live && setCover(u));
    else if (pending) setCover(pending[1]);
    else setCover(src);
    return () => {
      live = false;
    };
  }, [html]);
  return cover;
}

/** Sanitised article HTML with the reader's link rule: web addresses open outside, nothing else. */
function SafeHtml({ html, articleUrl, className }: { html: string; articleUrl: string | null; className?: string }) {
  return (
    <div
      className={className}
      dangerouslySetInnerHTML={{ __html: sanitizeArticleHtml(html) }}
      onClick={(e) => {
        const a = (e.target as Element).closest('a');
        if (!a) return;
        e.preventDefault();
        const act = linkAction(a.getAttribute('href'), articleUrl);
        if (act.kind === 'open') shell.open(act.url).catch((err) => console.error('Failed to open link:', err));
      }}
    />
  );
}

function Header({ article, dark, prefix }: { article: Article; dark?: boolean; prefix: string }) {
  const { t } = useTranslation();
  const toggleFavorite = useArticleStore((s) => s.toggleFavorite);
  const current = useArticleStore((s) => s.currentArticle);
  const fav = current?.id === article.id ? !!current.is_favorite : !!article.is_favorite;
  return (
    <div className={`flex items-center gap-2 border-b px-4 py-6 text-sm ${dark ? 'border-gray-700 bg-gray-900 text-gray-400' : 'border-line text-muted'}`}>
      <span className="min-w-10 truncate" title={article.feed_title}>
        {article.feed_title}
      </span>
      <span>·</span>
      <span className="shrink-0 whitespace-nowrap">{article.published_at ? new Date(article.published_at).toLocaleDateString() : ''}</span>
      {article.author && (
        <>
          <span>·</span>
          <span className="min-w-0 truncate">{article.author}</span>
        </>
      )}
      <span className="ml-auto" />
      <button
        type="button"
        title={t('articles.original')}
        onClick={() => /^https?:\/\//i.test(article.url) && shell.open(article.url).catch((e) => console.error(prefix, e))}
        className="shrink-0 text-accent"
      >
        <ExternalLinkIcon className="h-4 w-4" />
      </button>
      <button
        type="button"
        className="flex h-7 w-7 shrink-0 items-center justify-center"
        title={fav ? t('articles.unfavorite') : t('articles.favorite')}
        onClick={async () => {
          try {
            await markArticleFavorite(article.id, !fav);
            toggleFavorite(article.id, !fav);
          } catch (e) {
            console.error(`${prefix} Failed to toggle favorite:`, e);
          }
        }}
      >
        <HeartIcon className={`h-4 w-4 ${fav ? 'text-red-500' : 'text-gray-400'}`} />
      </button>
    </div>
  );
}

/** Position saving shared by both players: every 5 s while playing, removed at the end. */
function useSavedPosition(media: React.RefObject<HTMLMediaElement | null>, key: string, playing: boolean) {
  useEffect(() => {
    if (!playing) return;
    const timer = setInterval(() => {
      if (media.current) localStorage.setItem(key, String(media.current.currentTime));
    }, SAVE_MS);
    return () => clearInterval(timer);
  }, [playing, key, media]);
}

// `fill` is the background class of the played part.
function VolumeGlyph({ volume }: { volume: number }) {
  const Glyph = volume === 0 ? VolumeMuteIcon : volume < 0.5 ? VolumeLowIcon : VolumeHighIcon;
  return <Glyph width={18} height={18} aria-hidden="true" />;
}

function SeekBar({ time, duration, onSeek, fill }: { time: number; duration: number; onSeek: (t: number) => void; fill: string }) {
  const pct = duration > 0 ? (time / duration) * 100 : 0;
  return (
    <div
      data-testid="seek-bar"
      className="group relative h-2 cursor-pointer rounded-full bg-line-strong"
      onClick={(e) => {
        if (duration <= 0) return;
        const r = e.currentTarget.getBoundingClientRect();
        onSeek(((e.clientX - r.left) / r.width) * duration);
      }}
    >
      <div className={`h-full rounded-full ${fill}`} style={{ width: `${pct}%` }} />
    </div>
  );
}

export function PodcastPlayer({ article }: { article: Article }) {
  const { t } = useTranslation();
  const audio = useRef<HTMLAudioElement>(null);
  const key = 'podcast-progress-' + article.id;
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [volume, setVolume] = useState(1);
  const [rate, setRate] = useState(1);
  const [loading, setLoading] = useState(true);
  const [buffering, setBuffering] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sleepOpen, setSleepOpen] = useState(false);
  const [sleep, setSleep] = useState<number | null>(null);
  const [notes, setNotes] = useState(false);
  const markRead = useMarkRead(article);
  const cover = useCover(article.content_html);
  const src = parsePodcastUrl(article.enclosure_url);
  useSavedPosition(audio, key, playing);

  useEffect(() => {
    const p = storedPosition(key);
    if (p > 0 && audio.current) {
      audio.current.currentTime = p;
      setTime(p);
    }
  }, [key]);

  // The countdown runs only while playing and starts over on every play or new choice.
  useEffect(() => {
    if (!playing || !sleep) return;
    const timer = setTimeout(() => {
      audio.current?.pause();
      setSleep(null);
    }, sleep * 60_000);
    return () => clearTimeout(timer);
  }, [playing, sleep]);

  const toggle = () => {
    const el = audio.current;
    if (!el) return;
    if (playing) {
      el.pause();
    } else {
      el.play().catch((e) => console.error('[PodcastPlayer] Playback refused:', e));
      markRead();
    }
  };
  const seek = (to: number) => {
    if (audio.current) audio.current.currentTime = to;
    setTime(to);
  };

  return (
    <div className="flex h-full flex-col bg-surface" data-testid="podcast-player">
      <Header article={article} prefix="[PodcastPlayer]" />
      <div className="flex-1 overflow-y-auto px-8 py-6">
        <div className="mx-auto flex max-w-xl flex-col items-center gap-4">
          {cover ? (
            <img src={cover} alt="" className="h-64 w-64 rounded-2xl object-cover shadow-lg" />
          ) : (
            <div className="flex h-64 w-64 items-center justify-center rounded-2xl bg-subtle text-gray-400">
              <MicrophoneIcon width={96} height={96} strokeWidth={1.5} aria-hidden="true" />
            </div>
          )}
          <h1 className="text-center text-2xl font-bold text-strong">{article.title}</h1>
          {article.summary && <SafeHtml html={article.summary} articleUrl={article.url} className="line-clamp-3 text-center text-sm text-gray-500 wrap-anywhere" />}
          {error && <div className="w-full rounded-lg border border-red-200 bg-red-50 p-3 text-sm text-red-700">{error}</div>}
          <audio
            ref={audio}
            src={src ?? undefined}
            preload="metadata"
            onLoadedMetadata={(e) => {
              setDuration(e.currentTarget.duration);
              setLoading(false);
            }}
            onTimeUpdate={(e) => setTime(e.currentTarget.currentTime)}
            onPlay={() => setPlaying(true)}
            onPause={() => setPlaying(false)}
            onWaiting={() => setBuffering(true)}
            onCanPlay={() => setBuffering(false)}
            onEnded={() => {
              setPlaying(false);
              setTime(0);
              localStorage.removeItem(key);
            }}
            onError={(e) => {
              const el = e.currentTarget;
              console.error('[PodcastPlayer] Audio error:', el.error, el.currentSrc, el.networkState, el.readyState);
              setError('Failed to load audio');
              setLoading(false);
            }}
          />
          <div className="w-full">
            <SeekBar time={time} duration={duration} onSeek={seek} fill="bg-primary-500" />
            <div className="mt-1 flex justify-between text-sm text-gray-500">
              <span>{formatPlaybackTime(time)}</span>
              <span>{formatPlaybackTime(duration)}</span>
            </div>
          </div>
          <div className="flex items-center gap-6">
            <button type="button" title={t('podcast.back15s')} onClick={() => seek(clampTime(time - 15, duration))}>
              ↺15
            </button>
            <button
              type="button"
              data-testid="play-button"
              disabled={loading}
              onClick={toggle}
              className="flex h-16 w-16 items-center justify-center rounded-full bg-primary-600 text-3xl text-white disabled:bg-gray-300"
            >
              {loading || buffering ? <span className="h-8 w-8 animate-spin rounded-full border-4 border-white border-t-transparent" /> : playing ? '❚❚' : '▶'}
            </button>
            <button type="button" title={t('podcast.forward30s')} onClick={() => seek(clampTime(time + 30, duration))}>
              30↻
            </button>
          </div>
          <div className="relative flex items-center gap-4 text-sm">
            <button
              type="button"
              title={t('podcast.playbackSpeed')}
              onClick={() => {
                const r = nextSpeed(rate);
                setRate(r);
                if (audio.current) audio.current.playbackRate = r;
              }}
            >
              {rate}x
            </button>
            <button
              type="button"
              data-testid="mute-button"
              onClick={() => {
                const v = volume === 0 ? 1 : 0;
                setVolume(v);
                if (audio.current) audio.current.volume = v;
              }}
            >
              <VolumeGlyph volume={volume} />
            </button>
            <input
              type="range"
              min={0}
              max={1}
              step={0.1}
              value={volume}
              className="w-20"
              onChange={(e) => {
                const v = Number(e.target.value);
                setVolume(v);
                if (audio.current) audio.current.volume = v;
              }}
            />
            <button type="button" title={t('podcast.sleepTimer')} onClick={() => setSleepOpen((o) => !o)} className={`relative ${sleep ? 'text-primary-600' : ''}`}>
              <AlarmIcon width={18} height={18} aria-hidden="true" />
              {sleep && <span className="absolute -top-2 -right-3 flex h-4 w-4 items-center justify-center rounded-full bg-primary-600 text-[10px] text-white">{sleep}</span>}
            </button>
            {sleepOpen && (
              <div className="absolute bottom-8 right-0 min-w-[120px] rounded-lg border bg-surface py-1 shadow-lg">
                {[null, 15, 30, 45, 60].map((m) => (
                  <button
                    type="button"
                    key={String(m)}
                    className={`block w-full px-3 py-1 text-left ${sleep === m ? 'bg-primary-50 dark:bg-primary-900' : ''}`}
                    onClick={() => {
                      setSleep(m);
                      setSleepOpen(false);
                    }}
                  >
                    {m === null ? t('podcast.close') : t('podcast.minutes', { count: m })}
                  </button>
                ))}
              </div>
            )}
          </div>
          {article.content_html && (
            <div className="w-full">
              <button type="button" className="flex w-full items-center justify-between py-2 text-sm font-medium" onClick={() => setNotes((n) => !n)}>
                {t('podcast.showNotes')}
                <span className={notes ? 'rotate-180' : ''}>⌄</span>
              </button>
              {notes && <SafeHtml html={article.content_html} articleUrl={article.url} className="article-content rounded-lg bg-tint p-4 text-sm" />}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}

function InfoPanel({ article }: { article: Article }) {
  return (
    <div className="max-h-48 overflow-y-auto border-t border-gray-700 bg-gray-900 px-4 py-6">
      <h1 className="text-lg font-bold text-white">{article.title}</h1>
      {article.summary && <p className="mt-1 line-clamp-3 text-sm text-gray-400 wrap-anywhere">{article.summary}</p>}
    </div>
  );
}

export function VideoPlayer({ article }: { article: Article }) {
  const { t } = useTranslation();
  const video = useRef<HTMLVideoElement>(null);
  const key = 'video-progress-' + article.id;
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [volume, setVolume] = useState(1);
  const [fullscreen, setFullscreen] = useState(false);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [controls, setControls] = useState(true);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const markRead = useMarkRead(article);
  const poster = useCover(article.content_html);
  useSavedPosition(video, key, playing);

  useEffect(() => {
    const p = storedPosition(key);
    if (p > 0 && video.current) {
      video.current.currentTime = p;
      setTime(p);
    }
  }, [key]);
  useEffect(() => {
    const onChange = () => setFullscreen(document.fullscreenElement === video.current && !!video.current);
    document.addEventListener('fullscreenchange', onChange);
    return () => document.removeEventListener('fullscreenchange', onChange);
  }, []);
  useEffect(() => () => {
    if (hideTimer.current) clearTimeout(hideTimer.current);
  }, []);

  const toggle = () => {
    const el = video.current;
    if (!el) return;
    if (playing) el.pause();
    else {
      el.play().catch((e) => console.error('[VideoPlayer] Playback refused:', e));
      markRead();
    }
  };
  const seek = (to: number) => {
    if (video.current) video.current.currentTime = to;
    setTime(to);
  };
  const tr = (k: string, fallback: string) => t(k) || fallback;

  return (
    <div className="flex h-full flex-col bg-black" data-testid="video-player">
      <Header article={article} dark prefix="[VideoPlayer]" />
      <div
        className="relative flex min-h-0 flex-1 items-center justify-center"
        onMouseMove={() => {
          setControls(true);
          if (hideTimer.current) clearTimeout(hideTimer.current);
          if (playing) hideTimer.current = setTimeout(() => setControls(false), 3000);
        }}
        onMouseLeave={() => playing && setControls(false)}
      >
        <video
          ref={video}
          src={article.enclosure_url ?? undefined}
          poster={poster ?? undefined}
          className="max-h-full max-w-full"
          onClick={toggle}
          onLoadedMetadata={(e) => {
            setDuration(e.currentTarget.duration);
            setLoading(false);
          }}
          onTimeUpdate={(e) => setTime(e.currentTarget.currentTime)}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onEnded={() => {
            setPlaying(false);
            setTime(0);
            localStorage.removeItem(key);
          }}
          onError={() => {
            setError(tr('articles.videoError', 'Failed to load video'));
            setLoading(false);
          }}
        />
        {loading && !error && (
          <div className="absolute inset-0 flex items-center justify-center bg-black">
            <span className="h-12 w-12 animate-spin rounded-full border-4 border-white border-t-transparent" />
          </div>
        )}
        {error && (
          <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 bg-black">
            <p className="text-lg text-gray-400">{error}</p>
            <button type="button" className="text-primary-400 underline" onClick={() => /^https?:\/\//i.test(article.url) && shell.open(article.url)}>
              {tr('articles.openInBrowser', 'Open in browser')}
            </button>
          </div>
        )}
        {controls && (
          <div className="absolute inset-x-0 bottom-0 bg-gradient-to-t from-black/80 to-transparent p-6 text-white">
            <SeekBar time={time} duration={duration} onSeek={seek} fill="bg-red-600" />
            <div className="mt-1 flex justify-between text-xs text-gray-400">
              <span>{formatPlaybackTime(time)}</span>
              <span>{formatPlaybackTime(duration)}</span>
            </div>
            <div className="mt-2 flex items-center justify-center gap-6">
              <button type="button" title={tr('video.back10s', 'Back 10s')} onClick={() => seek(clampTime(time - 10, duration))}>
                ↺10
              </button>
              <button type="button" disabled={loading} onClick={toggle} className="flex h-14 w-14 items-center justify-center rounded-full bg-white text-2xl text-black disabled:opacity-50">
                {playing ? '❚❚' : '▶'}
              </button>
              <button type="button" title={tr('video.forward10s', 'Forward 10s')} onClick={() => seek(clampTime(time + 10, duration))}>
                10↻
              </button>
            </div>
            <div className="mt-2 flex items-center gap-2">
              <button
                type="button"
                onClick={() => {
                  const v = volume === 0 ? 1 : 0;
                  setVolume(v);
                  if (video.current) video.current.volume = v;
                }}
                data-testid="mute-button"
              >
                <VolumeGlyph volume={volume} />
              </button>
              <input type="range" min={0} max={1} step={0.1} value={volume} className="w-20" onChange={(e) => {
                const v = Number(e.target.value);
                setVolume(v);
                if (video.current) video.current.volume = v;
              }} />
              <button
                type="button"
                className="ml-auto"
                title={tr('video.fullscreen', 'Fullscreen')}
                onClick={() => {
                  const p = fullscreen ? document.exitFullscreen() : video.current?.requestFullscreen();
                  p?.catch((e) => console.error('[VideoPlayer] Fullscreen refused:', e));
                }}
              >
                <FullscreenIcon width={18} height={18} aria-hidden="true" />
              </button>
            </div>
          </div>
        )}
      </div>
      <InfoPanel article={article} />
    </div>
  );
}

export function YouTubePlayer({ article }: { article: Article }) {
  const [loading, setLoading] = useState(true);
  const markRead = useMarkRead(article);
  const id = extractYouTubeId(article.url);
  if (!id) return null;
  return (
    <div className="flex h-full flex-col bg-black" data-testid="youtube-player">
      <Header article={article} dark prefix="[YouTubePlayer]" />
      <div className="relative min-h-0 flex-1">
        <iframe
          src={youTubeEmbedUrl(id)}
          title={article.title}
          className="h-full w-full"
          allowFullScreen
          allow="accelerometer; autoplay; clipboard-write; encrypted-media; gyroscope; picture-in-picture"
          onLoad={() => {
            setLoading(false);
            markRead();
          }}
        />
        {loading && (
          <div className="absolute inset-0 flex items-center justify-center bg-black">
            <span className="h-12 w-12 animate-spin rounded-full border-4 border-white border-t-transparent" />
          </div>
        )}
      </div>
      <InfoPanel article={article} />
    </div>
  );
}


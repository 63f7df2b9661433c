import { useEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { shell } from '../lib/native/bridge';
import { downloadImageAsync, processAssetUrls } from '../lib/assetUrls';
import {
  type BeforeChange,
  decodeEscapedContent,
  highlightCode,
  linkAction,
  renderDiagrams,
  sanitizeArticleHtml,
  typesetMath,
} from '../lib/articleRender';
import type { Highlight } from '../lib/native/types';
import { applyHighlight, clearHighlightMarks } from '../lib/highlightUtils';
import { readSelection, type TextSelectionInfo } from '../lib/highlightSelection';
import { useReadingTimer } from '../hooks/useReadingTimer';
import ImageGallery, { buildGalleryList } from './ImageGallery';

export type FontSize = 'small' | 'medium' | 'large';
export interface FontSizeConfig {
  small?: number;
  medium?: number;
  large?: number;
}
const DEFAULT_SIZES = { small: 14, medium: 16, large: 20 };

export function bodyFontPx(size: FontSize = 'medium', config?: FontSizeConfig): number {
  return config?.[size] ?? DEFAULT_SIZES[size];
}

export interface ArticleContentProps {
  articleId: string;
  contentHtml: string | null;
  summary: string | null;
  articleUrl: string | null;
  fontSize?: FontSize;
  fontSizeConfig?: FontSizeConfig;
  highlights?: Highlight[];
  scrollToHighlightId?: string;
  enableTextSelection?: boolean;
  onTextSelect?: (selection: TextSelectionInfo) => void;
  onContentRendered?: () => void;
  scrollContainerRef?: RefObject<HTMLDivElement | null>;
  children?: ReactNode;
}

const openOutside = (url: string) =>
  shell.open(url).catch((e) => console.error('[ArticleContent] Failed to open link:', e));

export default function ArticleContent(props: ArticleContentProps) {
  const { t } = useTranslation();
  const ownScroll = useRef<HTMLDivElement | null>(null);
  const scrollRef = props.scrollContainerRef ?? ownScroll;
  const contentRef = useRef<HTMLDivElement | null>(null);
  const renderId = useRef<string | null>(null);
  const [videoWarning, setVideoWarning] = useState(false);
  const warnedOnce = useRef(false);
  const px = bodyFontPx(props.fontSize, props.fontSizeConfig);
  const hasHtml = !!props.contentHtml && props.contentHtml.trim() !== '';
  const articleUrlRef = useRef(props.articleUrl);
  articleUrlRef.current = props.articleUrl;
  const [contentReady, setContentReady] = useState(false);
  const [gallery, setGallery] = useState<{ images: string[]; open: boolean; index: number }>({ images: [], open: false, index: 0 });
  const applied = useRef({ done: false, count: 0 });
  useReadingTimer(props.articleId, !!props.articleId, scrollRef, contentRef);

  useEffect(() => {
    const el = contentRef.current;
    if (!hasHtml) {
      if (el) el.innerHTML = '';
      return;
    }
    const id = props.articleId;
    renderId.current = id;
    setContentReady(false);
    applied.current = { done: false, count: 0 };
    setGallery({ images: [], open: false, index: 0 });
    let cancelled = false;
    (async () => {
      const decoded = decodeEscapedContent(props.contentHtml!);
      const { html, pendingImages } = await processAssetUrls(decoded, id);
      if (cancelled || renderId.current !== id) {
        console.log('[ArticleContent] Render cancelled, ID mismatch');
        return;
      }
      const target = contentRef.current;
      if (!target) return;
      target.innerHTML = sanitizeArticleHtml(html);
      // Everything that needs only the markup comes first, so images and marks work at once; the
      // enrichments follow as their libraries arrive.
      if (pendingImages.length > 0)
        downloadImageAsync(id, pendingImages, (img, assetUrl) => {
          if (renderId.current !== id) return;
          const at = img.getAttribute('data-gallery-index');
          if (at === null) return;
          setGallery((g) => ({ ...g, images: g.images.map((u, i) => (i === Number(at) ? assetUrl : u)) }));
        });
      if (!warnedOnce.current) {
        for (const video of target.querySelectorAll('video')) {
          const show = () => {
            if (warnedOnce.current) return;
            warnedOnce.current = true;
            setVideoWarning(true);
          };
          video.addEventListener('error', show);
          video.addEventListener('stalled', () => video.readyState === 0 && show());
        }
      }
      const images = buildGalleryList(target);
      setGallery((g) => ({ ...g, images }));
      for (const img of target.querySelectorAll('img')) {
        if (img.getAttribute('data-gallery-handler') === 'true') continue;
        img.setAttribute('data-gallery-handler', 'true');
        img.style.cursor = 'zoom-in';
        img.addEventListener('dblclick', (e) => {
          e.preventDefault();
          e.stopPropagation();
          const index = Number(img.getAttribute('data-gallery-index') ?? 0);
          const src = img.getAttribute('src');
          setGallery((g) => {
            const list = [...g.images];
            if (src && !src.startsWith('data:image/svg+xml')) list[index] = src;
            return { images: list, open: true, index };
          });
        });
      }
      setContentReady(true);
      const current = () => !cancelled && renderId.current === id && contentRef.current === target;
      // Each enrichment lifts the marks off before it changes the markup (a mark may split a
      // formula's text) and draws them again over the changed text when it is done.
      const enrich = async (what: string, step: (beforeChange: BeforeChange) => Promise<void>) => {
        let lifted = false;
        const beforeChange = () => {
          if (!current()) return false;
          if (!lifted) clearHighlightMarks(target);
          lifted = true;
          return true;
        };
        await step(beforeChange).catch((e) => console.warn(`[ArticleContent] ${what} failed:`, e));
        // Marks not drawn yet are drawn by the highlight effect, over whatever the markup is by then.
        if (lifted && current() && applied.current.done) drawMarks();
      };
      await Promise.all([
        enrich('Math', (b) => typesetMath(target, b)),
        enrich('Highlighting', (b) => highlightCode(target, b)),
        enrich('Diagrams', (b) => renderDiagrams(target, id, b)),
      ]);
      if (current()) props.onContentRendered?.();
    })();
    return () => {
      cancelled = true;
      renderId.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.contentHtml, props.articleId]);

  // Stored highlights are drawn once the content is ready, again whenever the list changes and
  // whenever an enrichment has changed the markup under them.
  const highlights = props.highlights ?? [];
  const highlightsRef = useRef(highlights);
  highlightsRef.current = highlights;
  const drawMarks = () => {
    const el = contentRef.current;
    const list = highlightsRef.current;
    if (!el || list.length === 0) return;
    clearHighlightMarks(el);
    let ok = 0;
    for (const h of list) if (applyHighlight(el, h)) ok += 1;
    console.log(`[ArticleContent] Applied ${ok} highlights, ${list.length - ok} failed`);
    applied.current = { done: true, count: list.length };
  };
  useEffect(() => {
    applied.current.done = false;
    applied.current.count = highlights.length;
  }, [highlights]);
  useEffect(() => {
    if (!contentRef.current || !contentReady || highlights.length === 0) return;
    if (applied.current.done && applied.current.count === highlights.length) return;
    drawMarks();
    if (props.scrollToHighlightId) {
      const id = props.scrollToHighlightId;
      setTimeout(() => scrollToHighlight(id), 100);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [highlights, contentReady]);

  const scrollToHighlight = (id: string) => {
    const el = contentRef.current;
    if (!el) {
      console.log('[ArticleContent] No content to scroll in');
      return;
    }
    const attempt = (n: number) => {
      const mark = [...el.querySelectorAll<HTMLElement>('[data-highlight-id]')].find((m) => m.getAttribute('data-highlight-id') === id);
      if (mark) {
        mark.scrollIntoView({ behavior: 'smooth', block: 'center' });
        mark.classList.add('highlight-focus');
        setTimeout(() => mark.classList.remove('highlight-focus'), 3000);
      } else if (n < 5) {
        setTimeout(() => attempt(n + 1), 100 * (n + 1));
      } else {
        console.log('[ArticleContent] Could not find highlight element after retries:', id);
      }
    };
    requestAnimationFrame(() => attempt(0));
  };
  useEffect(() => {
    if (props.scrollToHighlightId && applied.current.done) scrollToHighlight(props.scrollToHighlightId);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.scrollToHighlightId]);

  // Selection reporting, only for a host that asks for it.
  const onTextSelect = useRef(props.onTextSelect);
  onTextSelect.current = props.onTextSelect;
  const reportSelection = !!props.enableTextSelection && !!props.onTextSelect;
  useEffect(() => {
    const el = scrollRef.current;
    if (!el || !reportSelection) return;
    const report = (e: Event) => {
      e.stopPropagation();
      const sel = readSelection(window.getSelection());
      if (sel) onTextSelect.current?.(sel);
    };
    el.addEventListener('mouseup', report, true);
    el.addEventListener('keyup', report, true);
    return () => {
      el.removeEventListener('mouseup', report, true);
      el.removeEventListener('keyup', report, true);
    };
  }, [reportSelection, scrollRef]);

  // Links: fragments scroll in the article; web addresses open outside; everything else stays put.
  useEffect(() => {
    const el = contentRef.current;
    if (!el) return;
    const onClick = (e: MouseEvent) => {
      const a = (e.target as Element | null)?.closest?.('a');
      if (!a || !el.contains(a)) return;
      const href = a.getAttribute('href');
      if (!href) {
        e.preventDefault();
        return;
      }
      e.preventDefault();
      const action = linkAction(href, articleUrlRef.current);
      if (action.kind === 'fragment') {
        const target = [...el.querySelectorAll<HTMLElement>('[id], [name]')].find(
          (n) => n.id === action.id || n.getAttribute('name') === action.id,
        );
        target?.scrollIntoView({ behavior: 'smooth', block: 'start' });
      } else if (action.kind === 'open') {
        openOutside(action.url);
      }
    };
    el.addEventListener('click', onClick);
    return () => el.removeEventListener('click', onClick);
  }, [hasHtml]);

  const websiteLink = props.articleUrl ? (
    <a
      href={props.articleUrl}
      target="_blank"
      rel="noopener noreferrer"
      className="text-accent hover:underline"
      onClick={(e) => {
        e.preventDefault();
        if (/^https?:\/\//i.test(props.articleUrl!)) openOutside(props.articleUrl!);
      }}
    >
      {t('articles.readOnWebsite')}
    </a>
  ) : null;

  return (
    <div ref={scrollRef} className="relative flex-1 overflow-y-auto p-6" data-testid="article-scroll">
      {videoWarning && (
        <div className="mb-4 flex gap-3 rounded-lg border border-yellow-200 bg-yellow-50 p-4 dark:border-yellow-800 dark:bg-yellow-900-a20">
          <div className="flex-1">
            <p className="text-sm font-medium text-yellow-800 dark:text-yellow-200">{t('articles.videoCodecError.title')}</p>
            <p className="mt-1 text-sm text-yellow-700 dark:text-yellow-300">{t('articles.videoCodecError.description')}</p>
          </div>
          <button type="button" aria-label={t('common.close')} className="text-yellow-600" onClick={() => setVideoWarning(false)}>
            ×
          </button>
        </div>
      )}
      {hasHtml ? (
        <div ref={contentRef} className="article-content mx-auto max-w-3xl" style={{ fontSize: px }} data-testid="article-content" />
      ) : props.summary ? (
        <div className="mx-auto max-w-3xl" style={{ fontSize: px }}>
          <p className="whitespace-pre-wrap leading-relaxed text-body">{props.summary}</p>
          {props.articleUrl && (
            <div className="mt-6 rounded-lg border border-line-strong bg-tint p-4 text-sm text-muted">
              {t('articles.contentFetching')} {websiteLink}
            </div>
          )}
        </div>
      ) : (
        <div className="py-12 text-center text-muted" style={{ fontSize: px }}>
          <p>{t('articles.contentNotAvailable')}</p>
          {websiteLink && <p className="mt-2">{websiteLink}</p>}
        </div>
      )}
      {props.children}
      <ImageGallery
        images={gallery.images}
        currentIndex={gallery.index}
        isOpen={gallery.open}
        onClose={() => setGallery((g) => ({ ...g, open: false }))}
        onNavigate={(index) => setGallery((g) => ({ ...g, index }))}
      />
    </div>
  );
}

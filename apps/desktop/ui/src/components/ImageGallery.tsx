import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

export interface ImageGalleryProps {
  images: string[];
  currentIndex: number;
  isOpen: boolean;
  onClose: () => void;
  onNavigate: (index: number) => void;
}

export const clampScale = (s: number) => Math.min(3, Math.max(0.5, s));

/** Gallery entries of an article body: the local or remote address of every img with a src. */
export function buildGalleryList(root: ParentNode): string[] {
  const list: string[] = [];
  for (const img of root.querySelectorAll('img')) {
    const src = img.getAttribute('src');
    if (!src) continue;
    const pending = img.getAttribute('data-pending-url');
    img.setAttribute('data-gallery-index', String(list.length));
    list.push(src.startsWith('data:image/svg+xml') && pending ? decodeURIComponent(pending) : src);
  }
  return list;
}

export default function ImageGallery({ images, currentIndex, isOpen, onClose, onNavigate }: ImageGalleryProps) {
  const { t } = useTranslation();
  const [scale, setScale] = useState(1);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const [dragging, setDragging] = useState(false);
  const origin = useRef({ x: 0, y: 0 });

  useEffect(() => {
    setScale(1);
    setOffset({ x: 0, y: 0 });
  }, [isOpen, currentIndex]);

  useEffect(() => {
    if (!isOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
      else if (e.key === 'ArrowLeft' && currentIndex > 0) onNavigate(currentIndex - 1);
      else if (e.key === 'ArrowRight' && currentIndex < images.length - 1) onNavigate(currentIndex + 1);
      else if (e.key === 'Home' && images.length) onNavigate(0);
      else if (e.key === 'End' && images.length) onNavigate(images.length - 1);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isOpen, currentIndex, images.length, onClose, onNavigate]);

  if (!isOpen || images.length === 0) return null;
  const round = 'rounded-full bg-black-a50 text-white-a80 hover:bg-black-a70 hover:text-white';
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black-a95"
      data-testid="image-gallery"
      onWheel={(e) => setScale((s) => clampScale(s + (e.deltaY > 0 ? -0.1 : 0.1)))}
    >
      <button type="button" aria-label={t('common.close')} onClick={onClose} className={`absolute top-4 right-4 z-10 p-2 ${round}`}>
        ✕
      </button>
      <div className="absolute top-4 left-1/2 -translate-x-1/2 rounded-full bg-black-a50 px-4 py-2 text-sm text-white/90">
        {currentIndex + 1} / {images.length}
      </div>
      {currentIndex > 0 && (
        <button type="button" aria-label={t('common.previous')} className={`absolute top-1/2 left-4 z-10 -translate-y-1/2 p-3 ${round}`} onClick={(e) => { e.stopPropagation(); onNavigate(currentIndex - 1); }}>
          ‹
        </button>
      )}
      {currentIndex < images.length - 1 && (
        <button type="button" aria-label={t('common.next')} className={`absolute top-1/2 right-4 z-10 -translate-y-1/2 p-3 ${round}`} onClick={(e) => { e.stopPropagation(); onNavigate(currentIndex + 1); }}>
          ›
        </button>
      )}
      <div
        className={`flex h-full w-full items-center justify-center overflow-hidden ${dragging ? 'cursor-grabbing' : 'cursor-grab'}`}
        onMouseDown={(e) => {
          if (scale <= 1) return;
          setDragging(true);
          origin.current = { x: e.clientX - offset.x, y: e.clientY - offset.y };
        }}
        onMouseMove={(e) => dragging && scale > 1 && setOffset({ x: e.clientX - origin.current.x, y: e.clientY - origin.current.y })}
        onMouseUp={() => setDragging(false)}
        onMouseLeave={() => setDragging(false)}
        onDoubleClick={() => {
          setScale(1);
          setOffset({ x: 0, y: 0 });
        }}
      >
        <img
          src={images[currentIndex]}
          alt=""
          draggable={false}
          className="max-h-full max-w-full object-contain transition-transform duration-100"
          style={{ transform: `scale(${scale}) translate(${offset.x}px, ${offset.y}px)` }}
        />
      </div>
      <div className="absolute bottom-4 left-1/2 flex -translate-x-1/2 gap-4 text-xs text-white/60">
        <span>← → {t('common.navigate')}</span>
        <span>ESC {t('common.close')}</span>
        <span>{t('common.scrollZoom')}</span>
        <span>{t('common.doubleClickReset')}</span>
      </div>
    </div>
  );
}

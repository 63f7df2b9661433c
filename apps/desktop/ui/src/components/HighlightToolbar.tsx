import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { HIGHLIGHT_COLORS, type HighlightColor } from '../lib/highlightSelection';
import { CodeBracketsIcon } from './Icons';

export interface HighlightToolbarProps {
  visible: boolean;
  position: { top: number; left: number };
  colors?: HighlightColor[];
  selectedColor: string;
  onColorSelect: (color: string) => void;
  onCreateHighlight: () => void;
  onClose: () => void;
}

/** The colour picker shown under a selection; a mouse-down outside it closes it. */
export default function HighlightToolbar(props: HighlightToolbarProps) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement | null>(null);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;

  useEffect(() => {
    if (!props.visible) return;
    const down = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose.current();
    };
    document.addEventListener('mousedown', down);
    return () => document.removeEventListener('mousedown', down);
  }, [props.visible]);

  if (!props.visible) return null;
  return (
    <div
      ref={box}
      className="highlight-toolbar absolute gap-2"
      style={{ top: props.position.top, left: props.position.left }}
      data-testid="highlight-toolbar"
    >
      <div className="flex gap-1">
        {(props.colors ?? HIGHLIGHT_COLORS).map((c) => {
          const selected = c.value === props.selectedColor;
          return (
            <button
              key={c.value}
              type="button"
              title={c.name}
              aria-pressed={selected}
              className={`h-5 w-5 rounded-full border-2 ${selected ? 'scale-110 border-white' : 'border-transparent'}`}
              style={{ backgroundColor: c.value }}
              onClick={() => props.onColorSelect(c.value)}
            />
          );
        })}
      </div>
      <div className="h-5 w-px bg-gray-600" />
      <button type="button" className="highlight-create" onClick={props.onCreateHighlight}>
        <CodeBracketsIcon className="h-4 w-4" />
        {t('highlights.title')}
      </button>
    </div>
  );
}

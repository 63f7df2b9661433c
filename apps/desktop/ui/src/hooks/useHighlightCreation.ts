import { useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import { createHighlight } from '../lib/native/api';
import type { Highlight } from '../lib/native/types';
import {
  DEFAULT_HIGHLIGHT_COLOR,
  creationInput,
  toolbarPosition,
  type TextSelectionInfo,
} from '../lib/highlightSelection';

/** The reader's highlight toolbar: where it shows for a selection and what its create action stores. */
export function useHighlightCreation(
  articleId: string | null,
  hasHtml: boolean,
  scrollRef: RefObject<HTMLDivElement | null>,
  setHighlights: Dispatch<SetStateAction<Highlight[]>>,
) {
  const [visible, setVisible] = useState(false);
  const [position, setPosition] = useState({ top: 0, left: 0 });
  const [selection, setSelection] = useState<TextSelectionInfo | null>(null);
  const [selectedColor, setSelectedColor] = useState(DEFAULT_HIGHLIGHT_COLOR);

  const showHighlightToolbar = (sel: TextSelectionInfo) => {
    const el = scrollRef.current;
    if (!el) return;
    const box = { rect: el.getBoundingClientRect(), scrollTop: el.scrollTop, clientWidth: el.clientWidth, clientHeight: el.clientHeight };
    setPosition(toolbarPosition(sel.rect, box));
    setSelection(sel);
    setVisible(true);
  };

  const createHighlightFromSelection = async () => {
    const root = document.getElementsByClassName('article-content')[0];
    if (!selection || !articleId || !hasHtml || !root) {
      setVisible(false);
      return;
    }
    const input = creationInput(root, selection, articleId, selectedColor);
    try {
      await createHighlight(input);
      const now = Date.now();
      const local: Highlight = { ...input, id: String(now), created_at: new Date(now).toISOString(), article_title: '', feed_title: '' };
      setHighlights((list) => [...list, local]);
      setVisible(false);
      window.getSelection()?.removeAllRanges();
    } catch (e) {
      console.error('[ArticleView] Failed to create highlight:', e);
    }
  };

  const toolbarProps = {
    visible,
    position,
    selectedColor,
    onColorSelect: setSelectedColor,
    onCreateHighlight: createHighlightFromSelection,
    onClose: () => setVisible(false),
  };
  return { showHighlightToolbar, createHighlightFromSelection, toolbarProps };
}

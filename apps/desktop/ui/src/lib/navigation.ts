// Previous and next moves of the feed page through the loaded articles and feeds.
export interface Moves {
  canPrev: boolean;
  canNext: boolean;
  prev: string | null;
  next: string | null;
}

/** `selected` null offers nothing; one not in the list (position -1) offers only the first item. */
export function movesFor(ids: string[], selected: string | null): Moves {
  if (selected === null || ids.length === 0) return { canPrev: false, canNext: false, prev: null, next: null };
  const i = ids.indexOf(selected);
  return {
    canPrev: i > 0,
    canNext: i < ids.length - 1,
    prev: i > 0 ? ids[i - 1] : null,
    next: i < ids.length - 1 ? ids[i + 1] : null,
  };
}

// Measures the reading time of one shown article: raw seconds (page visible and focused) and active
// seconds (the same, with user activity in the last 5 s). One native session per shown article.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { invoke } from '../lib/native/bridge';

const TICK_MS = 1000;
const ACTIVE_WINDOW_MS = 5000;
const UPDATE_EVERY = 5;

export interface ReadingTimerState {
  duration: number;
  isValid: boolean;
}

export function useReadingTimer(
  articleId: string,
  enabled: boolean,
  scrollContainerRef?: RefObject<HTMLElement | null>,
  contentRef?: RefObject<HTMLElement | null>,
): ReadingTimerState {
  const [result, setResult] = useState<ReadingTimerState>({ duration: 0, isValid: false });
  const s = useRef({ sessionId: null as string | null, duration: 0, raw: 0, lastActivity: 0, valid: false, visible: true, gone: false });
  const ticker = useRef<ReturnType<typeof setInterval> | null>(null);

  useEffect(() => {
    if (!enabled || !articleId) return;
    const st = s.current;
    st.gone = false;

    const tick = () => {
      if (!st.visible) return;
      st.raw += 1;
      if (Date.now() - st.lastActivity < ACTIVE_WINDOW_MS) {
        st.duration += 1;
        if (st.sessionId && st.duration % UPDATE_EVERY === 0) {
          invoke('update_reading_session', { sessionId: st.sessionId, duration: st.duration }).catch((e) =>
            console.error('[useReadingTimer] Failed to update reading session:', e),
          );
        }
      }
      setResult({ duration: st.duration, isValid: st.valid });
    };
    const startTicker = () => {
      if (!ticker.current) ticker.current = setInterval(tick, TICK_MS);
    };
    const stopTicker = () => {
      if (ticker.current) clearInterval(ticker.current);
      ticker.current = null;
    };
    const endSession = (id: string) =>
      invoke('end_reading_session', { sessionId: id, duration: st.duration, rawDuration: st.raw, isValid: st.valid })
        .then(() => {
          if (st.sessionId === id) st.sessionId = null;
        })
        .catch((e) => console.error('[useReadingTimer] Failed to end reading session:', e));

    if (!st.sessionId) {
      invoke<string>('start_reading_session', { articleId })
        .then((id) => {
          if (st.gone) {
            // The article left the screen before the session opened: close it at once.
            st.valid = true;
            endSession(id);
            return;
          }
          st.sessionId = id;
          st.valid = true;
          st.lastActivity = Date.now();
        })
        .catch((e) => console.error('[useReadingTimer] Failed to start reading session:', e));
    }
    startTicker();

    const activity = () => {
      st.lastActivity = Date.now();
    };
    const scrollTarget: HTMLElement | Window = scrollContainerRef?.current ?? window;
    scrollTarget.addEventListener('scroll', activity, { passive: true });
    const content = contentRef?.current ?? null;
    if (content) {
      for (const ev of ['mouseup', 'keyup', 'click']) content.addEventListener(ev, activity);
      scrollTarget.addEventListener('keydown', activity);
    }
    const resume = () => {
      st.visible = true;
      st.lastActivity = Date.now();
      startTicker();
    };
    const pause = () => {
      st.visible = false;
      stopTicker();
    };
    const onVisibility = () => (document.hidden ? pause() : resume());
    const onBlur = () => !document.hidden && pause();
    const onFocus = () => !document.hidden && resume();
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('blur', onBlur);
    window.addEventListener('focus', onFocus);

    return () => {
      st.gone = true;
      stopTicker();
      scrollTarget.removeEventListener('scroll', activity);
      if (content) {
        for (const ev of ['mouseup', 'keyup', 'click']) content.removeEventListener(ev, activity);
        scrollTarget.removeEventListener('keydown', activity);
      }
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('focus', onFocus);
      if (st.sessionId) endSession(st.sessionId);
    };
  }, [articleId, enabled, scrollContainerRef, contentRef]);

  return result;
}

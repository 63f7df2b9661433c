import { create } from 'zustand';
import type { Feed } from '../lib/native/types';

export interface FeedState {
  feeds: Feed[];
  selectedFeedId: string | null;
  loading: boolean;
  error: string | null;
  setFeeds: (feeds: Feed[]) => void;
  selectFeed: (id: string | null) => void;
  addFeed: (feed: Feed) => void;
  removeFeed: (id: string) => void;
  updateFeed: (id: string, changes: Partial<Feed>) => void;
  setLoading: (loading: boolean) => void;
  setError: (error: string | null) => void;
}

export const useFeedStore = create<FeedState>((set) => ({
  feeds: [],
  selectedFeedId: null,
  loading: false,
  error: null,
  setFeeds: (feeds) => set({ feeds }),
  selectFeed: (id) => set({ selectedFeedId: id }),
  addFeed: (feed) => set((s) => ({ feeds: [...s.feeds, feed] })),
  removeFeed: (id) =>
    set((s) => ({
      feeds: s.feeds.filter((f) => f.id !== id),
      selectedFeedId: s.selectedFeedId === id ? null : s.selectedFeedId,
    })),
  updateFeed: (id, changes) => set((s) => ({ feeds: s.feeds.map((f) => (f.id === id ? { ...f, ...changes } : f)) })),
  setLoading: (loading) => set({ loading }),
  setError: (error) => set({ error }),
}));

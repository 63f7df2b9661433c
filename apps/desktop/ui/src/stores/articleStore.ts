import { create } from 'zustand';
import type { Article } from '../lib/native/types';

export interface ArticleState {
  articles: Article[];
  selectedArticleId: string | null;
  currentArticle: Article | null;
  loading: boolean;
  error: string | null;
  setArticles: (articles: Article[]) => void;
  selectArticle: (id: string | null) => void;
  setCurrentArticle: (article: Article | null) => void;
  markAsRead: (id: string) => void;
  toggleFavorite: (id: string, value: boolean) => void;
  addArticles: (articles: Article[]) => void;
  setLoading: (loading: boolean) => void;
  setError: (error: string | null) => void;
  markAllFeedAsRead: (feedId: string) => void;
}

export const useArticleStore = create<ArticleState>((set) => ({
  articles: [],
  selectedArticleId: null,
  currentArticle: null,
  loading: false,
  error: null,
  setArticles: (articles) => set({ articles }),
  selectArticle: (id) => set({ selectedArticleId: id }),
  setCurrentArticle: (article) => set({ currentArticle: article }),
  markAsRead: (id) =>
    set((s) => ({
      articles: s.articles.map((a) => (a.id === id ? { ...a, is_read: true } : a)),
      currentArticle: s.currentArticle && s.currentArticle.id === id ? { ...s.currentArticle, is_read: true } : s.currentArticle,
    })),
  toggleFavorite: (id, value) =>
    set((s) => ({
      articles: s.articles.map((a) => (a.id === id ? { ...a, is_favorite: value } : a)),
      currentArticle:
        s.currentArticle && s.currentArticle.id === id ? { ...s.currentArticle, is_favorite: value } : s.currentArticle,
    })),
  addArticles: (articles) => set((s) => ({ articles: [...articles, ...s.articles] })),
  setLoading: (loading) => set({ loading }),
  setError: (error) => set({ error }),
  markAllFeedAsRead: (feedId) =>
    set((s) => ({ articles: s.articles.map((a) => (a.feed_id === feedId ? { ...a, is_read: true } : a)) })),
}));

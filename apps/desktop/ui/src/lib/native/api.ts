// One wrapper per command; every call goes through logApiCall so the console shows its road.
import { Channel, invoke } from './bridge';
import type * as T from './types';

export async function logApiCall<R>(name: string, pending: Promise<R>, redact?: (value: R) => unknown): Promise<R> {
  console.log(`[API] ${name} - calling`);
  try {
    const value = await pending;
    console.log(`[API] ${name} - success:`, redact ? redact(value) : value);
    return value;
  } catch (error) {
    console.error(`[API] ${name} - error:`, error);
    throw error;
  }
}

// Leaves out members whose value is undefined, so the native default applies.
function defined<O extends Record<string, unknown>>(o: O): Partial<O> {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined)) as Partial<O>;
}

const call = <R>(name: string, cmd: string, args: Record<string, unknown> = {}) =>
  logApiCall<R>(name, invoke<R>(cmd, args));

export const addFeed = (input: T.AddFeedInput) => call<T.Feed>('addFeed', 'add_feed', { input: defined({ ...input }) });
export const getFeeds = (limit?: number, offset?: number) =>
  call<T.Feed[]>('getFeeds', 'get_feeds', { input: defined({ limit, offset }) });
export const searchFeeds = (query: string, limit?: number, offset?: number) =>
  call<T.Feed[]>('searchFeeds', 'search_feeds', { input: defined({ query, limit, offset }) });
export const getFeedStats = () => call<T.FeedStats>('getFeedStats', 'get_feed_stats');
export const deleteFeed = (id: string) => call<null>('deleteFeed', 'delete_feed', { id });
export const refreshFeed = (id: string) => call<T.Feed>('refreshFeed', 'refresh_feed', { id });
export const syncAllFeedsWithProgress = (channel: Channel<T.SyncProgress>) =>
  call<T.SyncResult>('syncAllFeedsWithProgress', 'sync_all_feeds', { progress: channel });
export const cancelSync = () => call<null>('cancelSync', 'cancel_sync');
export const getLastSyncInfo = () => call<T.LastSyncInfo | null>('getLastSyncInfo', 'get_last_sync_info');
export const updateFeedCategory = (feedId: string, category: string) =>
  call<null>('updateFeedCategory', 'update_feed_category', { feedId, category });
export const updateFeedTitle = (feedId: string, title: string) =>
  call<null>('updateFeedTitle', 'update_feed_title', { feedId, title });
export const updateFeed = (input: T.UpdateFeedInput) => call<null>('updateFeed', 'update_feed', { input: defined({ ...input }) });
export const refreshFeedLogo = (feedId: string) => call<string | null>('refreshFeedLogo', 'refresh_feed_logo', { feedId });
export const getFeedLogoPath = (feedId: string) => call<string | null>('getFeedLogoPath', 'get_feed_logo_path', { feedId });
export const markFeedAllRead = (feedId: string) => call<number>('markFeedAllRead', 'mark_feed_all_read', { feedId });

export const getArticles = (feedId?: string, onlyUnread?: boolean, onlyFavorite?: boolean) =>
  call<T.Article[]>('getArticles', 'get_articles', { input: defined({ feedId, onlyUnread, onlyFavorite }) });
export const getArticle = (id: string) => call<T.Article | null>(`getArticle(${id})`, 'get_article', { id });
export const markArticleRead = (id: string, isRead: boolean) => call<null>('markArticleRead', 'mark_article_read', { id, isRead });
export const markArticleFavorite = (id: string, isFavorite: boolean) =>
  call<null>('markArticleFavorite', 'mark_article_favorite', { id, isFavorite });
export const prefetchArticleContent = (articleIds: string[]) =>
  call<number>('prefetchArticleContent', 'prefetch_article_content', { articleIds });
export const getHighlights = () => call<T.Highlight[]>('getHighlights', 'get_highlights');
export const getHighlightsByArticle = (articleId: string) =>
  call<T.Highlight[]>('getHighlightsByArticle', 'get_highlights_by_article', { articleId });
export const createHighlight = (input: T.CreateHighlightInput) => call<T.Highlight>('createHighlight', 'create_highlight', { input });
export const deleteHighlight = (id: string) => call<null>('deleteHighlight', 'delete_highlight', { id });
export const runCleanup = (retentionDays: number) => call<T.CleanupResult>('runCleanup', 'run_cleanup', { retentionDays });
export const getCleanupStats = (retentionDays: number) =>
  call<T.CleanupStats>('getCleanupStats', 'get_cleanup_stats', { retentionDays });
export const exportOpmlToFile = () => call<T.OpmlExportResult>('exportOpmlToFile', 'export_opml_to_file');
export const importOpml = (content: string) => call<T.ImportResult>('importOpml', 'import_opml', { input: { content } });
export const downloadArticleImage = (articleId: string, imageUrl: string) =>
  call<T.ImageDownloadResult>('downloadArticleImage', 'download_article_image', { articleId, imageUrl });

export const getSettings = () => call<T.AppSettings>('getSettings', 'get_settings');
export const updateSettings = (settings: T.AppSettings) => call<null>('updateSettings', 'update_settings', { settings });
export const getDataDir = () => call<string>('getDataDir', 'get_data_dir');
export const changeDataDir = (newDir: string) => call<unknown>('changeDataDir', 'change_data_dir', { newDir });
export const selectDataDirDialog = () => call<string | null>('selectDataDirDialog', 'select_data_dir_dialog');

export const exportArticleToObsidian = (articleId: string, options?: T.ExportOptions) =>
  call<T.ObsidianExportResult>('exportArticleToObsidian', 'export_article_to_obsidian', defined({ articleId, options }));
export const getObsidianSettings = () => call<T.ObsidianSettings>('getObsidianSettings', 'get_obsidian_settings');
export const updateObsidianSettings = (settings: T.ObsidianSettings) =>
  call<null>('updateObsidianSettings', 'update_obsidian_settings', { settings });
export const getReadingStats = () => call<T.ReadingStats>('getReadingStats', 'get_reading_stats');

// The console copy of the AI settings leaves the key out; the caller still gets all of it.
export const getAISettings = () =>
  logApiCall<T.AISettings>('getAISettings', invoke<T.AISettings>('get_ai_settings', {}), (s) => {
    if (!s || typeof s !== 'object') return s;
    const { api_key: _hidden, ...rest } = s;
    void _hidden;
    return rest;
  });
export const updateAISettings = (settings: T.AISettings) => call<null>('updateAISettings', 'update_ai_settings', { settings });
export const validateAPIKey = (provider: string, apiKey: string) =>
  call<boolean>('validateAPIKey', 'validate_api_key', { provider, apiKey });
export const getAvailableModels = (provider: string) =>
  call<T.ModelInfo[]>('getAvailableModels', 'get_available_models', { provider });
export const runAI = (params: T.RunAIParams) => call<T.AIResult>('runAI', 'run_ai', { params });

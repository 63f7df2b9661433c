// Records as the native side answers them. Ids are decimal strings, never numbers.
export interface Feed {
  id: string;
  title: string;
  url: string;
  site_url: string | null;
  logo_url: string | null;
  logo_path: string | null;
  category: string;
  notes: string | null;
  is_pinned: boolean;
  created_at: string;
  last_fetched_at: string | null;
  unread_count: number;
  last_fetch_error: string | null;
}

export interface Article {
  id: string;
  feed_id: string;
  title: string;
  url: string;
  author: string | null;
  published_at: string | null;
  content_html: string | null;
  summary: string | null;
  is_read: boolean;
  is_favorite: boolean;
  feed_title: string;
  enclosure_url: string | null;
  enclosure_type: string | null;
  content_source: string;
}

export interface AppSettings {
  language: string;
  theme: string;
  retention_days: number;
  auto_cleanup: boolean;
  auto_sync_on_startup: boolean;
  min_reading_duration: number;
  progress_save_interval: number;
  font_size_small: number;
  font_size_medium: number;
  font_size_large: number;
  minimize_to_tray: boolean;
  sync_enabled: boolean;
  sync_server_url: string;
  sync_auto_interval: number;
  debug_enabled: boolean;
  debug_log_path: string;
  debug_log_level: string;
  debug_log_max_size: number;
}

export interface AddFeedInput { url: string; category?: string }
export interface UpdateFeedInput { feedId: string; customTitle?: string; notes?: string; isPinned?: boolean }
export interface SyncProgress { current: number; total: number; percentage: number; feed_id?: string; feed_url?: string; status?: string }
export interface SyncResult { feeds_total: number; feeds_success: number; feeds_failed: number; articles_added: number }
export interface LastSyncInfo extends SyncResult { synced_at: string }
export interface FeedStats { total: number; article: number; audio: number; video: number; image: number }
export interface OpmlExportResult { path: string | null; count: number }
export interface ImportResult { added: string[]; failed: [string, string][]; skipped: string[]; invalid: string[] }
export interface FeedImportedPayload { title: string; url: string; total_imported: number; total_feeds: number }
export interface ImageDownloadResult { original_url: string; local_filename: string | null; success: boolean; error: string | null }
export interface Highlight {
  id: string; article_id: string; text: string; prefix: string | null; suffix: string | null; context: string | null;
  color: string; start_offset: number; end_offset: number; created_at: string; article_title: string; feed_title: string;
}
export interface CreateHighlightInput {
  article_id: string; text: string; prefix: string | null; suffix: string | null; context: string | null;
  color: string; start_offset: number; end_offset: number;
}
export interface CalendarDay { date: string; seconds: number }
export interface ReadingStats {
  today_seconds: number; week_seconds: number; month_seconds: number; total_seconds: number;
  total_articles: number; calendar: CalendarDay[];
}
export interface CleanupStats { retention_days: number; articles_to_delete: number; total_articles: number; total_assets_size_bytes: number }
export interface CleanupResult { articles_deleted: number; assets_deleted: number; orphaned_files_deleted: number }
export interface AISettings {
  enabled: boolean; provider: string; api_key: string; model: string;
  enable_reasoning: boolean; auto_summarize: boolean; min_content_length: number;
}
export interface ModelInfo { id: string; display_name: string; is_recommended: boolean }
export interface RunAIParams {
  task: 'summarize' | 'key_points' | 'tagging' | 'translate' | 'q_a';
  content: string;
  options?: { model?: string; temperature?: number; max_tokens?: number };
  metadata?: { title?: string; url?: string; author?: string };
}
export interface AIResult {
  summary: string; key_points: string[];
  dimensions: { information_density: number; novelty: number; practicality: number; timeliness: number };
  reasons: { information_density: string; novelty: string; practicality: string; timeliness: string };
  content_metrics: { estimated_reading_time: number; readability_score: number; has_code_blocks: boolean; has_images: boolean; link_count: number };
  composite_score: number; value: string; tokens_used: number; cached: boolean;
}
export interface ObsidianSettings {
  enabled: boolean; vault_path: string; default_folder: string; template: string;
  filename_template: string; include_images: boolean; open_after_save: boolean;
}
export interface ExportOptions { folder?: string; template?: string }
export interface ObsidianExportResult { success: boolean; file_path: string; message: string }

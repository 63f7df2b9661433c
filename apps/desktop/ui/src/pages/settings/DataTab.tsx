import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cancelSync, changeDataDir, getCleanupStats, getDataDir, getLastSyncInfo, runCleanup, selectDataDirDialog, syncAllFeedsWithProgress } from '../../lib/native/api';
import { Channel } from '../../lib/native/bridge';
import { clearDataDirCache } from '../../lib/assetUrls';
import type { CleanupResult, CleanupStats, LastSyncInfo, SyncProgress, SyncResult } from '../../lib/native/types';
import {
  errText,
  formatSize,
  formatSyncTime,
  Hint,
  Label,
  numberField,
  PathField,
  readWhole,
  ResultBox,
  SaveRow,
  Secondary,
  Section,
  type SettingsTabProps,
  Switch,
  SwitchRow,
} from './controls';

/**
 * The data tab's state. The page holds it, so a refresh or a clean-up in progress, and the notice
 * that a restart is due, are still shown after a visit to another tab. `open` tells whether the
 * tab is showing: the clean-up figures and the last refresh load each time it opens.
 */
export function useDataTab(retention: number | undefined, open: boolean) {
  const { t } = useTranslation();
  const [dataDir, setDataDir] = useState('');
  const [changing, setChanging] = useState(false);
  const [restartNotice, setRestartNotice] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [progress, setProgress] = useState<SyncProgress | null>(null);
  const [syncResult, setSyncResult] = useState<SyncResult | null>(null);
  const [lastSync, setLastSync] = useState<LastSyncInfo | null>(null);
  const [cleanupStats, setCleanupStats] = useState<CleanupStats | null>(null);
  const [cleaning, setCleaning] = useState(false);
  const [cleanupResult, setCleanupResult] = useState<CleanupResult | null>(null);

  const load = () =>
    getDataDir()
      .then(setDataDir)
      .catch((e) => console.error('[SettingsPage] Failed to load data directory:', e));

  useEffect(() => {
    if (!open || retention === undefined) return;
    getCleanupStats(retention)
      .then(setCleanupStats)
      .catch((e) => console.error('[SettingsPage] Failed to load cleanup stats:', e));
    getLastSyncInfo()
      .then(setLastSync)
      .catch((e) => console.error('[SettingsPage] Failed to load last refresh:', e));
  }, [open, retention]);

  const changeDir = async () => {
    setChanging(true);
    try {
      const dir = await selectDataDirDialog();
      if (dir && window.confirm(t('settings.dataDirConfirm', { path: dir }))) {
        await changeDataDir(dir);
        clearDataDirCache();
        setRestartNotice(true);
        setDataDir(dir);
      }
    } catch (e) {
      console.error('[SettingsPage] Failed to change data directory:', e);
      window.alert(t('settings.dataDirError') + ': ' + errText(e));
    }
    setChanging(false);
  };

  const fetchNow = async () => {
    setRefreshing(true);
    setProgress(null);
    try {
      const channel = new Channel<SyncProgress>();
      channel.onmessage = (p) => setProgress(p);
      const r = await syncAllFeedsWithProgress(channel);
      setSyncResult(r);
      getLastSyncInfo()
        .then(setLastSync)
        .catch((e) => console.error('[SettingsPage] Failed to load last refresh:', e));
    } catch (e) {
      console.error('[SettingsPage] Failed to refresh feeds:', e);
      window.alert(t('settings.syncError') + ': ' + errText(e));
    }
    setRefreshing(false);
    setProgress(null);
  };

  const cleanNow = async (days: number) => {
    setCleaning(true);
    try {
      const r = await runCleanup(days);
      setCleanupResult(r);
      getCleanupStats(days).then(setCleanupStats).catch(() => {});
    } catch (e) {
      console.error('[SettingsPage] Failed to clean up:', e);
      window.alert(t('settings.cleanupError') + ': ' + errText(e));
    }
    setCleaning(false);
  };

  return {
    dataDir, changing, restartNotice, refreshing, progress, syncResult, lastSync, cleanupStats, cleaning, cleanupResult,
    setSyncResult, setCleanupResult, load, changeDir, fetchNow, cleanNow,
  };
}

export function DataTab({ work, edit, save, state }: SettingsTabProps & { state: ReturnType<typeof useDataTab> }) {
  const { t } = useTranslation();
  const { dataDir, changing, restartNotice, refreshing, progress, syncResult, lastSync, cleanupStats, cleaning, cleanupResult } = state;
  const { setSyncResult, setCleanupResult, changeDir, fetchNow } = state;
  const cleanNow = () => state.cleanNow(work.retention_days);
  return (
    <>
      <Section>
        <Label>{t('settings.dataDirLabel')}</Label>
        <div className="flex gap-4">
          <PathField value={dataDir || t('settings.dataDirLoading')} />
          <Secondary disabled={changing} onClick={changeDir}>
            {changing ? t('settings.dataDirChanging') : t('settings.dataDirChange')}
          </Secondary>
        </div>
        <Hint>{t('settings.dataDirHint')}</Hint>
        {restartNotice && (
          <div className="mt-3 rounded-lg border border-info-edge bg-info-tint p-3" data-testid="restart-notice">
            <p className="text-sm text-blue-800 dark:text-blue-200">{t('settings.dataDirRestartRequired')}</p>
            <button type="button" className="mt-2 rounded bg-blue-600 px-4 py-1.5 text-sm text-white hover:bg-blue-700" onClick={() => location.reload()}>
              {t('settings.restartNow')}
            </button>
          </div>
        )}
      </Section>
      <Section>
        <Label>{t('settings.autoSyncLabel')}</Label>
        <div className="flex items-center justify-between">
          <p className="text-sm text-body">{t('settings.autoSyncHint')}</p>
          <Switch on={work.auto_sync_on_startup} onChange={() => edit({ auto_sync_on_startup: !work.auto_sync_on_startup })} />
        </div>
        <div className="mt-3 flex items-end gap-4">
          <Secondary disabled={refreshing} onClick={fetchNow}>
            {refreshing ? t('settings.fetching') : t('settings.fetchNowButton')}
          </Secondary>
          {lastSync && (
            <span className="text-xs text-muted" data-testid="last-sync">
              {t('settings.lastSyncInfo', { time: formatSyncTime(lastSync.synced_at), success: lastSync.feeds_success, failed: lastSync.feeds_failed, articles: lastSync.articles_added })}
            </span>
          )}
        </div>
        {refreshing && progress && (
          <div className="mt-3">
            <div className="flex justify-between text-xs text-muted">
              <span>{t('settings.syncProgress', { current: progress.current, total: progress.total })}</span>
              <span>{progress.percentage}%</span>
            </div>
            <div className="mt-1 h-2 rounded-full bg-line">
              <div className="h-2 rounded-full bg-primary-600 transition-all duration-300" style={{ width: `${progress.percentage}%` }} />
            </div>
            <button type="button" className="mt-2 text-xs text-danger underline hover:text-red-700" onClick={() => cancelSync().catch((e) => console.error('[SettingsPage] Failed to cancel:', e))}>
              {t('settings.cancelSync')}
            </button>
          </div>
        )}
        {syncResult && (
          <ResultBox onDismiss={() => setSyncResult(null)}>
            {t('settings.syncResult', { total: syncResult.feeds_total, success: syncResult.feeds_success, failed: syncResult.feeds_failed, articles: syncResult.articles_added })}
          </ResultBox>
        )}
      </Section>
      <Section>
        <Label>{t('settings.retentionLabel')}</Label>
        <div className="flex items-center gap-3">
          <input
            type="number"
            min={1}
            max={365}
            data-field="retention_days"
            value={work.retention_days}
            className={`w-24 ${numberField}`}
            onChange={(e) => {
              const n = readWhole(e.target.value, 30);
              if (n >= 1 && n <= 365) edit({ retention_days: n });
            }}
          />
          <span className="text-sm text-secondary">{t('settings.retentionDays')}</span>
        </div>
        <Hint>{t('settings.retentionHint')}</Hint>
      </Section>
      <Section>
        <SwitchRow label={t('settings.autoCleanupLabel')} hint={t('settings.autoCleanupHint')} on={work.auto_cleanup} onChange={() => edit({ auto_cleanup: !work.auto_cleanup })} />
        <div className="mt-4 border-t border-line pt-4">
          {cleanupStats && (
            <p className="mb-4 text-sm text-secondary" data-testid="cleanup-stats">
              {t('settings.cleanupStats', { toDelete: cleanupStats.articles_to_delete, total: cleanupStats.total_articles, size: formatSize(cleanupStats.total_assets_size_bytes) })}
            </p>
          )}
          <Secondary disabled={cleaning} onClick={cleanNow}>
            {cleaning ? t('settings.cleaning') : t('settings.runCleanupNow')}
          </Secondary>
          {cleanupResult && (
            <ResultBox onDismiss={() => setCleanupResult(null)}>
              {t('settings.cleanupResult', { articles: cleanupResult.articles_deleted, assets: cleanupResult.assets_deleted, orphaned: cleanupResult.orphaned_files_deleted })}
            </ResultBox>
          )}
        </div>
      </Section>
      <SaveRow saving={save.saving} saved={save.saved} onSave={() => save.save()} />
    </>
  );
}

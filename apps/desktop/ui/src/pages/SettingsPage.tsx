import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import i18n, { languageForSetting, systemLanguage } from '../i18n';
import {
  cancelSync,
  changeDataDir,
  getAISettings,
  getAvailableModels,
  getCleanupStats,
  getDataDir,
  getLastSyncInfo,
  getObsidianSettings,
  getSettings,
  runCleanup,
  selectDataDirDialog,
  syncAllFeedsWithProgress,
  updateAISettings,
  updateObsidianSettings,
  updateSettings,
  validateAPIKey,
} from '../lib/api';
import { Channel } from '../lib/bridge';
import { clearDataDirCache } from '../lib/assetUrls';
import type { AISettings, AppSettings, CleanupResult, CleanupStats, LastSyncInfo, ModelInfo, ObsidianSettings, SyncProgress, SyncResult } from '../lib/types';
import { useTheme } from '../theme/ThemeProvider';
import {
  Choice,
  flash,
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
  Switch,
  SwitchRow,
  textField,
} from '../components/settings/controls';

type Tab = 'interface' | 'data' | 'ai' | 'integration' | 'debug';
const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/**
 * The AI settings: every edit is saved at once. The key field keeps a draft while the user types,
 * and each save carries a sequence number so an older answer never overwrites a newer key.
 */
export function useAISettings() {
  const [settings, setSettings] = useState<AISettings | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [validating, setValidating] = useState(false);
  const seq = useRef(0);

  const loadSettings = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      setSettings(await getAISettings());
    } catch (e) {
      setError(errText(e));
    }
    setLoading(false);
  }, []);
  const saveSettings = useCallback(async (next: AISettings) => {
    const mine = ++seq.current;
    setSaving(true);
    setError(null);
    try {
      await updateAISettings(next);
      if (mine === seq.current) setSettings(next);
    } catch (e) {
      setError(errText(e));
      throw e;
    } finally {
      if (mine === seq.current) setSaving(false);
    }
  }, []);
  const validateKey = useCallback(async (provider: string, key: string) => {
    setValidating(true);
    setError(null);
    try {
      return await validateAPIKey(provider, key);
    } catch (e) {
      setError(errText(e));
      return false;
    } finally {
      setValidating(false);
    }
  }, []);
  return { settings, loading, error, saving, validating, loadSettings, saveSettings, validateKey };
}

export default function SettingsPage() {
  const { t } = useTranslation();
  const { setTheme } = useTheme();
  const [work, setWork] = useState<AppSettings | null>(null);
  const [loading, setLoading] = useState(true);
  const [tab, setTab] = useState<Tab>('interface');
  const [debugRevealed, setDebugRevealed] = useState(false);
  const [saving, setSaving] = useState<Record<string, boolean>>({});
  const [saved, setSaved] = useState<Record<string, boolean>>({});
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
  const [obsidian, setObsidian] = useState<ObsidianSettings | null>(null);
  const ai = useAISettings();

  useEffect(() => {
    getSettings()
      .then((s) => {
        setWork(s);
        setTheme(s.theme);
      })
      .catch((e) => console.error('[SettingsPage] Failed to load settings:', e))
      .finally(() => setLoading(false));
    getDataDir()
      .then(setDataDir)
      .catch((e) => console.error('[SettingsPage] Failed to load data directory:', e));
    getObsidianSettings()
      .then(setObsidian)
      .catch((e) => console.error('[SettingsPage] Failed to load Obsidian settings:', e));
    ai.loadSettings();
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.shiftKey && e.key === 'D') {
        e.preventDefault();
        setDebugRevealed(true);
        console.log('[SettingsPage] Debug tab revealed via Ctrl+Shift+D');
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const retention = work?.retention_days;
  useEffect(() => {
    if (tab !== 'data' || retention === undefined) return;
    getCleanupStats(retention)
      .then(setCleanupStats)
      .catch((e) => console.error('[SettingsPage] Failed to load cleanup stats:', e));
    getLastSyncInfo()
      .then(setLastSync)
      .catch((e) => console.error('[SettingsPage] Failed to load last refresh:', e));
  }, [tab, retention]);

  const edit = (patch: Partial<AppSettings>) => setWork((w) => (w ? { ...w, ...patch } : w));

  const save = async (which: 'interface' | 'data' | 'debug') => {
    if (!work) return;
    setSaving((s) => ({ ...s, [which]: true }));
    try {
      await updateSettings(work);
      flash((v) => setSaved((s) => ({ ...s, [which]: v })));
      if (which === 'interface') {
        i18n.changeLanguage(languageForSetting(work.language, systemLanguage()));
        setTheme(work.theme);
      }
    } catch (e) {
      console.error('[SettingsPage] Failed to save settings:', e);
    }
    setSaving((s) => ({ ...s, [which]: false }));
  };

  if (loading) return <div className="flex h-full items-center justify-center text-[#6b7280] dark:text-[#9ca3af]">{t('settings.loading')}</div>;
  if (!work) return <div className="flex h-full items-center justify-center text-[#6b7280] dark:text-[#9ca3af]">{t('settings.loadError')}</div>;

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

  const cleanNow = async () => {
    setCleaning(true);
    try {
      const r = await runCleanup(work.retention_days);
      setCleanupResult(r);
      getCleanupStats(work.retention_days).then(setCleanupStats).catch(() => {});
    } catch (e) {
      console.error('[SettingsPage] Failed to clean up:', e);
      window.alert(t('settings.cleanupError') + ': ' + errText(e));
    }
    setCleaning(false);
  };

  const tabs: [Tab, string][] = [
    ['interface', t('settings.tabInterface')],
    ['data', t('settings.tabData')],
    ['ai', t('settings.tabAI')],
    ['integration', t('settings.tabIntegration')],
    ...(debugRevealed ? ([['debug', t('settings.tabDebug')]] as [Tab, string][]) : []),
  ];

  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto max-w-2xl px-4 py-8">
        <h1 className="mb-6 text-2xl font-bold text-[#111827] dark:text-white">{t('settings.title')}</h1>
        <div className="mb-6 flex gap-1 border-b border-[#e5e7eb] dark:border-[#374151]" role="tablist">
          {tabs.map(([id, label]) => (
            <button
              type="button"
              role="tab"
              key={id}
              data-tab={id}
              aria-selected={tab === id}
              onClick={() => setTab(id)}
              className={`-mb-px border-b-2 px-4 py-2 text-sm font-medium ${
                tab === id ? 'border-[#0d9488] text-[#0d9488] dark:border-[#2dd4bf] dark:text-[#2dd4bf]' : 'border-transparent text-[#6b7280] hover:text-[#374151] dark:text-[#9ca3af] dark:hover:text-[#d1d5db]'
              }`}
            >
              {label}
            </button>
          ))}
        </div>
        <div className="divide-y divide-[#f3f4f6] rounded-lg border border-[#e5e7eb] bg-white dark:divide-[#374151] dark:border-[#374151] dark:bg-[#1f2937]">
          {tab === 'interface' && (
            <>
              <Section>
                <Label>{t('settings.themeLabel')}</Label>
                <div className="flex gap-2">
                  {(['auto', 'light', 'dark'] as const).map((v) => (
                    <Choice key={v} chosen={work.theme === v} onClick={() => { edit({ theme: v }); setTheme(v); }}>
                      {t(`settings.theme${v[0].toUpperCase()}${v.slice(1)}`)}
                    </Choice>
                  ))}
                </div>
                <Hint>{t('settings.themeHint')}</Hint>
              </Section>
              <Section>
                <Label>{t('settings.languageLabel')}</Label>
                <div className="flex gap-2">
                  <Choice chosen={work.language === 'auto'} onClick={() => edit({ language: 'auto' })}>{t('settings.languageAuto')}</Choice>
                  <Choice chosen={work.language === 'zh'} onClick={() => edit({ language: 'zh' })}>中文</Choice>
                  <Choice chosen={work.language === 'en'} onClick={() => edit({ language: 'en' })}>English</Choice>
                </div>
                <Hint>{t('settings.languageHint')}</Hint>
              </Section>
              <Section>
                <Label>{t('settings.fontSizeLabel')}</Label>
                <div className="flex gap-6">
                  {([['font_size_small', 'fontSizeSmall', 14], ['font_size_medium', 'fontSizeMedium', 16], ['font_size_large', 'fontSizeLarge', 20]] as const).map(([field, key, dflt]) => (
                    <label key={field} className="flex items-center gap-2 text-sm text-[#4b5563] dark:text-[#9ca3af]">
                      {t(`settings.${key}`)}
                      <input
                        type="number"
                        min={10}
                        max={32}
                        data-field={field}
                        value={work[field]}
                        className={`w-16 ${numberField}`}
                        onChange={(e) => {
                          const n = readWhole(e.target.value, dflt);
                          if (n >= 10 && n <= 32) edit({ [field]: n } as Partial<AppSettings>);
                        }}
                      />
                      <span className="text-xs text-[#9ca3af]">px</span>
                    </label>
                  ))}
                </div>
                <Hint>{t('settings.fontSizeHint')}</Hint>
              </Section>
              <Section>
                <SwitchRow label={t('settings.minimizeToTrayLabel')} hint={t('settings.minimizeToTrayHint')} on={work.minimize_to_tray} onChange={() => edit({ minimize_to_tray: !work.minimize_to_tray })} />
              </Section>
              <SaveRow saving={!!saving.interface} saved={!!saved.interface} onSave={() => save('interface')} />
            </>
          )}
          {tab === 'data' && (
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
                  <div className="mt-3 rounded-lg border border-[#bfdbfe] bg-[#eff6ff] p-3 dark:border-[#1e40af] dark:bg-[#1e3a8a33]" data-testid="restart-notice">
                    <p className="text-sm text-[#1e40af] dark:text-[#bfdbfe]">{t('settings.dataDirRestartRequired')}</p>
                    <button type="button" className="mt-2 rounded bg-[#2563eb] px-4 py-1.5 text-sm text-white hover:bg-[#1d4ed8]" onClick={() => location.reload()}>
                      {t('settings.restartNow')}
                    </button>
                  </div>
                )}
              </Section>
              <Section>
                <Label>{t('settings.autoSyncLabel')}</Label>
                <div className="flex items-center justify-between">
                  <p className="text-sm text-[#374151] dark:text-[#d1d5db]">{t('settings.autoSyncHint')}</p>
                  <Switch on={work.auto_sync_on_startup} onChange={() => edit({ auto_sync_on_startup: !work.auto_sync_on_startup })} />
                </div>
                <div className="mt-3 flex items-end gap-4">
                  <Secondary disabled={refreshing} onClick={fetchNow}>
                    {refreshing ? t('settings.fetching') : t('settings.fetchNowButton')}
                  </Secondary>
                  {lastSync && (
                    <span className="text-xs text-[#6b7280] dark:text-[#9ca3af]" data-testid="last-sync">
                      {t('settings.lastSyncInfo', { time: formatSyncTime(lastSync.synced_at), success: lastSync.feeds_success, failed: lastSync.feeds_failed, articles: lastSync.articles_added })}
                    </span>
                  )}
                </div>
                {refreshing && progress && (
                  <div className="mt-3">
                    <div className="flex justify-between text-xs text-[#6b7280] dark:text-[#9ca3af]">
                      <span>{t('settings.syncProgress', { current: progress.current, total: progress.total })}</span>
                      <span>{progress.percentage}%</span>
                    </div>
                    <div className="mt-1 h-2 rounded-full bg-[#e5e7eb] dark:bg-[#374151]">
                      <div className="h-2 rounded-full bg-[#0d9488] transition-all duration-300" style={{ width: `${progress.percentage}%` }} />
                    </div>
                    <button type="button" className="mt-2 text-xs text-[#dc2626] underline hover:text-[#b91c1c] dark:text-[#f87171]" onClick={() => cancelSync().catch((e) => console.error('[SettingsPage] Failed to cancel:', e))}>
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
                  <span className="text-sm text-[#4b5563] dark:text-[#9ca3af]">{t('settings.retentionDays')}</span>
                </div>
                <Hint>{t('settings.retentionHint')}</Hint>
              </Section>
              <Section>
                <SwitchRow label={t('settings.autoCleanupLabel')} hint={t('settings.autoCleanupHint')} on={work.auto_cleanup} onChange={() => edit({ auto_cleanup: !work.auto_cleanup })} />
                <div className="mt-4 border-t border-[#e5e7eb] pt-4 dark:border-[#374151]">
                  {cleanupStats && (
                    <p className="mb-4 text-sm text-[#4b5563] dark:text-[#9ca3af]" data-testid="cleanup-stats">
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
              <SaveRow saving={!!saving.data} saved={!!saved.data} onSave={() => save('data')} />
            </>
          )}
          {tab === 'ai' && <AITab ai={ai} />}
          {tab === 'integration' && <IntegrationTab copy={obsidian} setCopy={setObsidian} />}
          {tab === 'debug' && debugRevealed && (
            <>
              <Section>
                <SwitchRow label={t('settings.debugEnableLabel')} hint={t('settings.debugEnableHint')} on={work.debug_enabled} onChange={() => edit({ debug_enabled: !work.debug_enabled })} />
              </Section>
              <Section>
                <Label>{t('settings.debugLogPathLabel')}</Label>
                <input className={textField} value={work.debug_log_path ?? ''} placeholder={t('settings.debugLogPathPlaceholder')} onChange={(e) => edit({ debug_log_path: e.target.value })} />
                <Hint>{t('settings.debugLogPathHint')}</Hint>
              </Section>
              <Section>
                <Label>{t('settings.debugLogLevelLabel')}</Label>
                <div className="flex flex-wrap gap-2">
                  {['trace', 'debug', 'info', 'warn', 'error'].map((l) => (
                    <Choice key={l} chosen={work.debug_log_level === l} onClick={() => edit({ debug_log_level: l })}>
                      {l.toUpperCase()}
                    </Choice>
                  ))}
                </div>
              </Section>
              <Section>
                <Label>{t('settings.debugLogMaxSizeLabel')}</Label>
                <div className="flex items-center gap-3">
                  <input type="number" min={1} max={100} className={`w-24 ${numberField}`} value={work.debug_log_max_size || 10} onChange={(e) => edit({ debug_log_max_size: readWhole(e.target.value, 10) })} />
                  <span className="text-sm text-[#4b5563] dark:text-[#9ca3af]">MB</span>
                </div>
                <Hint>{t('settings.debugLogMaxSizeHint')}</Hint>
              </Section>
              <SaveRow saving={!!saving.debug} saved={!!saved.debug} onSave={() => save('debug')} />
            </>
          )}
        </div>
      </div>
    </div>
  );
}

function AITab({ ai }: { ai: ReturnType<typeof useAISettings> }) {
  const { t } = useTranslation();
  const [showKey, setShowKey] = useState(false);
  const [validated, setValidated] = useState(false);
  const [validationError, setValidationError] = useState<string | null>(null);
  const [validationOk, setValidationOk] = useState(false);
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [saved, setSaved] = useState(false);
  const [keyDraft, setKeyDraft] = useState<string | null>(null);
  const s = ai.settings;

  const loadModels = useCallback(async (provider: string) => {
    try {
      const list = await getAvailableModels(provider);
      setModels(list);
      return list;
    } catch (e) {
      console.error('[SettingsPage] Failed to load models:', e);
      setModels([]);
      return [];
    }
  }, []);
  useEffect(() => {
    if (s?.provider && s.enabled) loadModels(s.provider);
  }, [s?.provider, s?.enabled, loadModels]);

  if (ai.loading) return <Section><p className="text-center text-[#6b7280]">{t('settings.loading')}</p></Section>;
  if (!s) return <Section><p className="text-center text-[#6b7280]">{t('settings.loadError')}</p></Section>;

  // Every record sent carries the key as typed, so no save of another field brings an old key back.
  const send = (patch: Partial<AISettings>) => {
    ai.saveSettings({ ...s, api_key: keyDraft ?? s.api_key, ...patch }).catch((e) => console.error('[SettingsPage] Failed to save AI settings:', e));
  };
  const clearValidation = () => {
    setValidated(false);
    setValidationError(null);
    setValidationOk(false);
  };
  const key = keyDraft ?? s.api_key;

  return (
    <>
      <Section>
        <SwitchRow label={t('settings.aiEnableLabel')} hint={t('settings.aiEnableHint')} on={s.enabled} onChange={() => send({ enabled: !s.enabled })} />
      </Section>
      {s.enabled && (
        <>
          <Section>
            <Label>{t('settings.aiProviderLabel')}</Label>
            <div className="flex gap-2">
              {[['deepseek', 'DeepSeek'], ['openai', 'OpenAI']].map(([v, label]) => (
                <Choice
                  key={v}
                  chosen={s.provider === v}
                  onClick={async () => {
                    const list = await loadModels(v);
                    const model = list.find((m) => m.is_recommended)?.id ?? list[0]?.id ?? '';
                    send({ provider: v, model });
                    clearValidation();
                  }}
                >
                  {label}
                </Choice>
              ))}
            </div>
          </Section>
          <Section>
            <Label>{t('settings.aiApiKeyLabel')}</Label>
            <div className="relative">
              <input
                type={showKey ? 'text' : 'password'}
                data-field="api_key"
                value={key}
                placeholder={t('settings.aiApiKeyPlaceholder')}
                autoComplete="off"
                className={`${textField} h-[38px] pr-10 leading-tight`}
                onChange={(e) => {
                  setKeyDraft(e.target.value);
                  send({ api_key: e.target.value });
                  clearValidation();
                }}
              />
              <button type="button" aria-label="toggle key" onClick={() => setShowKey((v) => !v)} className="absolute inset-y-0 right-0 pr-3 text-[#9ca3af] hover:text-[#4b5563]">
                {showKey ? '🙈' : '👁'}
              </button>
            </div>
            <p className="mt-2 text-xs text-[#ca8a04] dark:text-[#eab308]">⚠️ {t('settings.aiApiKeySecurity')}</p>
          </Section>
          <Section>
            <Label>{t('settings.aiModelLabel')}</Label>
            <select
              value={s.model}
              disabled={!validated || models.length === 0}
              onChange={(e) => send({ model: e.target.value })}
              className={`${textField} h-[38px] appearance-none disabled:cursor-not-allowed disabled:opacity-50`}
            >
              {models.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.display_name}
                </option>
              ))}
            </select>
            {!validated && <p className="mt-2 text-xs text-[#ca8a04] dark:text-[#eab308]">{t('settings.aiModelDisabledHint')}</p>}
          </Section>
          <Section>
            <details>
              <summary className="cursor-pointer text-sm font-medium text-[#374151] dark:text-[#d1d5db]">{t('settings.aiAdvancedLabel')}</summary>
              <div className="mt-4 space-y-4">
                <SwitchRow label={t('settings.aiEnableReasoningLabel')} hint={t('settings.aiEnableReasoningHint')} on={s.enable_reasoning} onChange={() => send({ enable_reasoning: !s.enable_reasoning })} />
                <SwitchRow label={t('settings.aiAutoSummarizeLabel')} hint={t('settings.aiAutoSummarizeHint')} on={s.auto_summarize} onChange={() => send({ auto_summarize: !s.auto_summarize })} />
                <div>
                  <Label>{t('settings.aiMinContentLengthLabel')}</Label>
                  <div className="flex items-center gap-3">
                    <input type="number" min={100} max={10000} className={`w-32 text-sm ${numberField}`} value={s.min_content_length} onChange={(e) => {
                      const n = readWhole(e.target.value, 500);
                      if (n >= 100) send({ min_content_length: n });
                    }} />
                    <span className="text-sm text-[#4b5563]">{t('settings.aiCharacters')}</span>
                  </div>
                  <Hint>{t('settings.aiMinContentLengthHint')}</Hint>
                </div>
              </div>
            </details>
          </Section>
          <Section>
            <div className="flex gap-2">
              <Secondary
                disabled={ai.validating || !key}
                onClick={async () => {
                  if (!key) return;
                  setValidationError(null);
                  setValidationOk(false);
                  const ok = await ai.validateKey(s.provider, key);
                  if (ok === true) {
                    setValidated(true);
                    setValidationOk(true);
                    setTimeout(() => setValidationOk(false), 3000);
                  } else {
                    setValidationError(t('settings.aiValidateFailed'));
                  }
                }}
              >
                {ai.validating ? t('settings.aiValidating') : t('settings.aiValidateButton')}
              </Secondary>
              <button
                type="button"
                disabled={ai.saving || !validated}
                className="rounded-lg bg-[#0d9488] px-6 py-2 text-sm text-white hover:bg-[#0f766e] disabled:cursor-not-allowed disabled:opacity-50"
                onClick={async () => {
                  try {
                    await ai.saveSettings({ ...s, api_key: key });
                    flash(setSaved);
                  } catch (e) {
                    console.error('[SettingsPage] Failed to save AI settings:', e);
                  }
                }}
              >
                {ai.saving ? t('settings.saving') : t('settings.save')}
              </button>
            </div>
            {validationError && <div className="mt-3 rounded-lg bg-[#fef2f2] p-3 text-sm text-[#b91c1c] dark:bg-[#7f1d1d33] dark:text-[#fca5a5]">{validationError}</div>}
            {validationOk && <div className="mt-3 rounded-lg bg-[#f0fdf4] p-3 text-sm text-[#15803d] dark:bg-[#14532d33] dark:text-[#86efac]">{t('settings.aiValidateSuccess')}</div>}
            {saved && <p className="mt-3 text-sm text-[#16a34a]">{t('settings.saved')}</p>}
          </Section>
        </>
      )}
    </>
  );
}

function IntegrationTab({ copy, setCopy }: { copy: ObsidianSettings | null; setCopy: (c: ObsidianSettings) => void }) {
  const { t } = useTranslation();
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const edit = (patch: Partial<ObsidianSettings>) => copy && setCopy({ ...copy, ...patch });
  return (
    <>
      <Section>
        <p className="mb-3 text-sm font-medium">{t('obsidian.settingsTitle')}</p>
        {!copy ? (
          <p className="text-sm text-[#6b7280]">{t('settings.loading')}</p>
        ) : (
          <div className="space-y-3">
            <label className="flex items-center gap-2 text-sm">
              <input id="obsidian-enabled" type="checkbox" className="h-4 w-4" checked={copy.enabled} onChange={() => edit({ enabled: !copy.enabled })} />
              {t('obsidian.enableIntegration')}
            </label>
            {copy.enabled && (
              <>
                <div className="flex items-start gap-4">
                  <div className="flex-1">
                    <p className="mb-1 text-xs text-[#6b7280]">{t('obsidian.vaultPath')}</p>
                    <PathField value={copy.vault_path || t('obsidian.notConfigured')} />
                  </div>
                  <div className="mt-5">
                    <Secondary
                      onClick={async () => {
                        try {
                          const dir = await selectDataDirDialog();
                          if (dir) edit({ vault_path: dir });
                        } catch (e) {
                          console.error('[SettingsPage] Failed to choose a vault:', e);
                        }
                      }}
                    >
                      {t('obsidian.selectVault')}
                    </Secondary>
                  </div>
                </div>
                <div>
                  <p className="mb-1 text-xs text-[#6b7280]">{t('obsidian.folder')}</p>
                  <input className={textField} value={copy.default_folder} placeholder="clippings" onChange={(e) => edit({ default_folder: e.target.value })} />
                </div>
                <div>
                  <p className="mb-1 text-xs text-[#6b7280]">{t('obsidian.filenameTemplate')}</p>
                  <input className={textField} value={copy.filename_template} placeholder="{{date}}-{{slug}}" onChange={(e) => edit({ filename_template: e.target.value })} />
                  <p className="mt-1 text-xs text-[#9ca3af]">{t('obsidian.templateHint')}</p>
                </div>
                <div className="flex gap-4 text-sm">
                  <label className="flex items-center gap-2">
                    <input type="checkbox" className="h-4 w-4" checked={copy.include_images} onChange={() => edit({ include_images: !copy.include_images })} />
                    {t('obsidian.includeImages')}
                  </label>
                  <label className="flex items-center gap-2">
                    <input type="checkbox" className="h-4 w-4" checked={copy.open_after_save} onChange={() => edit({ open_after_save: !copy.open_after_save })} />
                    {t('obsidian.openAfterSave')}
                  </label>
                </div>
              </>
            )}
          </div>
        )}
      </Section>
      <SaveRow
        saving={saving}
        saved={saved}
        onSave={async () => {
          if (!copy) return;
          setSaving(true);
          try {
            await updateObsidianSettings(copy);
            flash(setSaved);
          } catch (e) {
            console.error('[SettingsPage] Failed to save Obsidian settings:', e);
          }
          setSaving(false);
        }}
      />
    </>
  );
}

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { getSettings, updateSettings } from '../../lib/native/api';
import type { AppSettings } from '../../lib/native/types';
import { useTheme } from '../../theme/ThemeProvider';
import { AITab, useAISettings } from './AITab';
import { flash, type SettingsSave } from './controls';
import { DataTab, useDataTab } from './DataTab';
import { DebugTab } from './DebugTab';
import { IntegrationTab, useObsidianCopy } from './IntegrationTab';
import { InterfaceTab } from './InterfaceTab';

type Tab = 'interface' | 'data' | 'ai' | 'integration' | 'debug';
// The tabs that edit the application settings; the page holds the one record they share.
type SettingsTab = 'interface' | 'data' | 'debug';

export default function SettingsPage() {
  const { t } = useTranslation();
  const { setTheme } = useTheme();
  const [work, setWork] = useState<AppSettings | null>(null);
  const [loading, setLoading] = useState(true);
  const [tab, setTab] = useState<Tab>('interface');
  const [debugRevealed, setDebugRevealed] = useState(false);
  const [saving, setSaving] = useState<Record<string, boolean>>({});
  const [saved, setSaved] = useState<Record<string, boolean>>({});
  const data = useDataTab(work?.retention_days, tab === 'data');
  const obsidian = useObsidianCopy();
  const ai = useAISettings();

  useEffect(() => {
    getSettings()
      .then((s) => {
        setWork(s);
        setTheme(s.theme);
      })
      .catch((e) => console.error('[SettingsPage] Failed to load settings:', e))
      .finally(() => setLoading(false));
    data.load();
    obsidian.load();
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

  const edit = (patch: Partial<AppSettings>) => setWork((w) => (w ? { ...w, ...patch } : w));

  const save = async (which: SettingsTab, then?: () => void) => {
    if (!work) return;
    setSaving((s) => ({ ...s, [which]: true }));
    try {
      await updateSettings(work);
      flash((v) => setSaved((s) => ({ ...s, [which]: v })));
      then?.();
    } catch (e) {
      console.error('[SettingsPage] Failed to save settings:', e);
    }
    setSaving((s) => ({ ...s, [which]: false }));
  };
  const saveFor = (which: SettingsTab): SettingsSave => ({ saving: !!saving[which], saved: !!saved[which], save: (then) => save(which, then) });

  if (loading) return <div className="flex h-full items-center justify-center text-muted">{t('settings.loading')}</div>;
  if (!work) return <div className="flex h-full items-center justify-center text-muted">{t('settings.loadError')}</div>;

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
        <h1 className="mb-6 text-2xl font-bold text-strong">{t('settings.title')}</h1>
        <div className="mb-6 flex gap-1 border-b border-line" role="tablist">
          {tabs.map(([id, label]) => (
            <button
              type="button"
              role="tab"
              key={id}
              data-tab={id}
              aria-selected={tab === id}
              onClick={() => setTab(id)}
              className={`-mb-px border-b-2 px-4 py-2 text-sm font-medium ${
                tab === id ? 'border-accent text-accent' : 'border-transparent text-muted hover:text-body'
              }`}
            >
              {label}
            </button>
          ))}
        </div>
        <div className="divide-y divide-subtle rounded-lg border border-line bg-surface">
          {tab === 'interface' && <InterfaceTab work={work} edit={edit} save={saveFor('interface')} />}
          {tab === 'data' && <DataTab work={work} edit={edit} save={saveFor('data')} state={data} />}
          {tab === 'ai' && <AITab ai={ai} />}
          {tab === 'integration' && <IntegrationTab copy={obsidian.copy} setCopy={obsidian.setCopy} />}
          {tab === 'debug' && debugRevealed && <DebugTab work={work} edit={edit} save={saveFor('debug')} />}
        </div>
      </div>
    </div>
  );
}

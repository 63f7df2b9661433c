import { lazy, Suspense, useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import i18n, { languageForSetting, systemLanguage } from './i18n';
import { getSettings } from './lib/native/api';
import Logger from './lib/native/logger';
import { firstPaintMessage, whenFirstPainted } from './lib/firstPaint';
import { useTheme } from './theme/ThemeProvider';
import { SettingsIcon } from './components/Icons';
import { WindowControls } from './components/WindowControls';
import FeedPage from './pages/FeedPage';
import ArticleDetail from './pages/ArticleDetail';
import {
  defaultProgress,
  readStoredProgress,
  writeProgress,
  type ReadingProgress,
} from './stores/readingProgress';

const SettingsPage = lazy(() => import('./pages/settings/SettingsPage'));
const SourcesPage = lazy(() => import('./pages/SourcesPage'));
const ReadingStatsPage = lazy(() => import('./pages/ReadingStatsPage'));
const HighlightsPage = lazy(() => import('./pages/HighlightsPage'));
const RecentReadingPage = lazy(() => import('./pages/RecentReadingPage'));

export type ViewId = 'feed' | 'article' | 'highlights' | 'recentReading' | 'readingStats' | 'sources' | 'settings';

// StrictMode mounts twice; the start-up sequence must run once per page load.
let startedUp = false;

/** Lets tests run the start-up sequence again. */
export function resetStartupForTests() {
  startedUp = false;
}

export function detectMac(userAgent: string): boolean {
  const ua = userAgent.toLowerCase();
  return ua.includes('macintosh') || ua.includes('mac os');
}

export function NavButton({ active, onClick, children }: { active: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className={`rounded-sm px-3.5 py-2 text-sm font-medium transition-all duration-150 ${
        active
          ? 'bg-white text-primary-700 shadow-xs dark:bg-gray-600 dark:text-primary-400'
          : 'text-secondary hover:bg-white-a50 hover:text-strong dark:hover:bg-gray-600-a50'
      }`}
    >
      {children}
    </button>
  );
}

function Spinner() {
  return (
    <div className="flex h-full items-center justify-center">
      <div className="h-8 w-8 animate-spin rounded-full border-b-2 border-primary-600" />
    </div>
  );
}

export default function App() {
  const { t } = useTranslation();
  const { setTheme } = useTheme();
  const [view, setView] = useState<string>('feed');
  const [articleId, setArticleId] = useState<string | null>(null);
  const [savedProgress, setSavedProgress] = useState<ReadingProgress | null>(null);
  const [isMac, setIsMac] = useState(false);

  useEffect(() => {
    if (startedUp) return;
    startedUp = true;
    setIsMac(detectMac(navigator.userAgent));
    void Logger.init();
    void Logger.info('App', 'Application started');
    // One more info line once the first content is on screen, so start-up can be timed from outside.
    whenFirstPainted(
      (at) => void Logger.info('App', firstPaintMessage(at, performance.timeOrigin)),
      () => document.getElementById('root')?.hasChildNodes() ?? true,
    );

    getSettings()
      .then((settings) => {
        setTheme(settings.theme);
        void i18n.changeLanguage(languageForSetting(settings.language, systemLanguage()));
      })
      .catch((error) => console.error('[App] Failed to load settings:', error));

    if (typeof window.localStorage === 'undefined') {
      console.error('[App] localStorage is not supported');
      return;
    }
    try {
      const { found, record } = readStoredProgress(window.localStorage);
      console.log(`[App] Stored reading progress ${found ? 'found' : 'not found'}`);
      setSavedProgress(record ?? defaultProgress());
    } catch (error) {
      console.error('[App] Failed to load reading progress:', error);
    }
  }, [setTheme]);

  const navigate = (next: string) => {
    if (view === 'feed' && next !== 'feed' && window.__readingProgress) {
      try {
        writeProgress(window.localStorage, { ...window.__readingProgress, timestamp: Date.now() });
      } catch (error) {
        console.error('[App] Failed to save reading progress:', error);
      }
    }
    if (next === 'feed' && view !== 'feed') {
      try {
        const { record } = readStoredProgress(window.localStorage);
        if (record) {
          setSavedProgress(record);
          if (record.articleId) setArticleId(record.articleId);
        }
      } catch (error) {
        console.error('[App] Failed to load reading progress:', error);
      }
    }
    setView(next);
  };

  const openArticle = (id: string) => {
    setArticleId(id);
    setView('article');
  };

  let main: ReactNode;
  switch (view) {
    case 'article':
      main = <ArticleDetail articleId={articleId} onBack={() => navigate('feed')} />;
      break;
    case 'highlights':
      main = <HighlightsPage />;
      break;
    case 'recentReading':
      main = <RecentReadingPage />;
      break;
    case 'readingStats':
      main = <ReadingStatsPage />;
      break;
    case 'sources':
      main = <SourcesPage />;
      break;
    case 'settings':
      main = <SettingsPage />;
      break;
    default:
      main = <FeedPage onSelectArticle={openArticle} savedProgress={savedProgress} />;
  }

  return (
    <div className="flex h-screen flex-col overflow-hidden bg-surface transition-colors">
      <nav
        className="flex h-14 shrink-0 select-none items-center border-b border-line bg-canvas transition-colors"
        data-drag-region="true"
      >
        {isMac && (
          <div className="w-[72px] shrink-0" data-drag-region="false">
            <WindowControls isMac />
          </div>
        )}
        <div className={`flex shrink-0 items-center ${isMac ? 'pl-6 pr-4' : 'px-4'}`} data-drag-region="false">
          <div className="flex h-7 w-7 items-center justify-center rounded-lg bg-gradient-to-br from-primary-500 to-primary-600">
            <svg viewBox="0 0 24 24" width={16} height={16} fill="none" stroke="white" strokeWidth={2} strokeLinecap="round">
              <path d="M4 11a9 9 0 0 1 9 9" />
              <path d="M4 4a16 16 0 0 1 16 16" />
              <circle cx="5" cy="19" r="1" />
            </svg>
          </div>
          <span className="ml-2.5 text-lg font-semibold text-strong">Corvella</span>
        </div>
        <div className="flex flex-1 justify-center" data-drag-region="true">
          <div className="flex gap-1 rounded-md bg-gray-100 p-0.5 dark:bg-gray-700-a50" data-drag-region="false">
            <NavButton active={view === 'feed'} onClick={() => navigate('feed')}>
              {t('nav.feed')}
            </NavButton>
            <NavButton active={view === 'sources'} onClick={() => navigate('sources')}>
              {t('nav.sources')}
            </NavButton>
            <NavButton active={view === 'readingStats'} onClick={() => navigate('readingStats')}>
              {t('nav.readingStats')}
            </NavButton>
            <button
              type="button"
              title={t('settings.title')}
              onClick={() => navigate('settings')}
              className={`rounded-sm p-2 transition-all duration-150 ${
                view === 'settings'
                  ? 'bg-white text-accent shadow-xs dark:bg-gray-600'
                  : 'text-secondary hover:bg-white-a50 hover:text-strong dark:hover:bg-gray-600-a50'
              }`}
            >
              <SettingsIcon className="h-4 w-4" />
            </button>
          </div>
        </div>
        {isMac ? (
          <div className="w-[72px] shrink-0" data-drag-region="true" />
        ) : (
          <div className="h-full shrink-0" data-drag-region="false">
            <WindowControls isMac={false} />
          </div>
        )}
      </nav>
      <main className="flex-1 overflow-hidden">
        <Suspense fallback={<Spinner />}>{main}</Suspense>
      </main>
    </div>
  );
}

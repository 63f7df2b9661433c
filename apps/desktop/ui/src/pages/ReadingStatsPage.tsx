import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { getReadingStats } from '../lib/native/api';
import type { ReadingStats } from '../lib/native/types';
import { dayTotals, heatLevel, keyMonth, keyWeekday, weekColumns } from '../lib/readingCalendar';

const LEVELS = [
  'bg-gray-100 dark:bg-gray-800',
  'bg-primary-200 dark:bg-primary-900-a30',
  'bg-primary-300 dark:bg-primary-800-a40',
  'bg-primary-400 dark:bg-primary-700-a50',
  'bg-primary-500 dark:bg-primary-600',
];
const WEEKDAYS = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];

export function readingTime(s: number, hours: string, minutes: string): string {
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}${hours}${m}${minutes}` : `${m}${minutes}`;
}

export default function ReadingStatsPage() {
  const { t } = useTranslation();
  const [stats, setStats] = useState<ReadingStats | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [scale, setScale] = useState(1);
  const card = useRef<HTMLDivElement>(null);

  const load = async () => {
    setLoading(true);
    setError(null);
    try {
      setStats(await getReadingStats());
    } catch (e) {
      console.error('Failed to load reading stats:', e);
      setError(t('readingStats.loadError'));
    }
    setLoading(false);
  };
  useEffect(() => {
    load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const el = card.current;
    if (!stats || !el) return;
    const fit = () => setScale(Math.min(1, Math.max(0.6, el.offsetWidth / 933)));
    fit();
    window.addEventListener('resize', fit);
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(fit) : null;
    ro?.observe(el);
    return () => {
      window.removeEventListener('resize', fit);
      ro?.disconnect();
    };
  }, [stats]);

  const fmt = (s: number) => readingTime(s, t('readingStats.hours'), t('readingStats.minutes'));
  const cardCls = 'rounded-lg border border-line bg-surface p-4 shadow-sm';
  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto max-w-6xl p-6">
        <h1 className="mb-6 text-2xl font-bold text-strong">{t('readingStats.title')}</h1>
        {loading ? (
          <p className="text-gray-500">{t('readingStats.loading')}</p>
        ) : error ? (
          <div>
            <p className="text-red-500">{error}</p>
            <button type="button" className="mt-4 rounded bg-primary-600 px-4 py-2 text-white hover:bg-primary-700" onClick={load}>
              {t('readingStats.retry')}
            </button>
          </div>
        ) : !stats ? (
          <p className="text-gray-500">{t('readingStats.noData')}</p>
        ) : (
          <StatsBody stats={stats} fmt={fmt} cardCls={cardCls} scale={scale} cardRef={card} />
        )}
      </div>
    </div>
  );
}

function StatsBody({ stats, fmt, cardCls, scale, cardRef }: { stats: ReadingStats; fmt: (s: number) => string; cardCls: string; scale: number; cardRef: React.RefObject<HTMLDivElement | null> }) {
  const { t } = useTranslation();
  const { totals, max } = dayTotals(stats.calendar);
  const cols = weekColumns();
  return (
    <>
      <div className="mb-8 grid grid-cols-2 gap-4 lg:grid-cols-4">
        {([['today', stats.today_seconds], ['thisWeek', stats.week_seconds], ['thisMonth', stats.month_seconds], ['total', stats.total_seconds]] as const).map(([k, v]) => (
          <div key={k} className={cardCls} data-card={k}>
            <p className="mb-1 text-sm text-muted">{t(`readingStats.${k}`)}</p>
            <p className="text-2xl font-bold text-strong">{fmt(v)}</p>
          </div>
        ))}
      </div>
      <div className={cardCls} ref={cardRef}>
        <h2 className="mb-4 text-lg font-semibold">{t('readingStats.heatmapTitle')}</h2>
        <div className="flex justify-center overflow-visible">
          <div className="flex flex-col gap-1 transition-transform duration-300 ease-in-out" style={{ transform: `scale(${scale})`, transformOrigin: 'top center' }}>
            <div className="flex">
              <div className="mr-2 w-6" />
              <div className="flex gap-1">
                {cols.map((c, i) => {
                  const show = i === 0 || keyMonth(c[0]) !== keyMonth(cols[i - 1][0]);
                  return (
                    <div key={i} className="h-4 w-[13px] overflow-visible text-xs leading-4 whitespace-nowrap text-gray-400">
                      {show ? t('readingStats.monthShort', { month: keyMonth(c[0]) }) : ''}
                    </div>
                  );
                })}
              </div>
            </div>
            <div className="flex gap-1 overflow-x-auto pb-2">
              <div className="mr-2 flex w-6 flex-col gap-1 text-center text-xs text-gray-400">
                {WEEKDAYS.map((d, i) => (
                  <div key={d} className="h-3 leading-3">{i % 2 === 1 && i < 6 ? t(`readingStats.weekDays.${d}`) : ''}</div>
                ))}
              </div>
              {cols.map((c, i) => (
                <div key={i} className="flex flex-col gap-1">
                  {c.map((key) => {
                    const v = totals.get(key) ?? 0;
                    return (
                      <div
                        key={key}
                        data-day={key}
                        data-level={heatLevel(v, max)}
                        title={`${key} ${t(`readingStats.weekDays.${WEEKDAYS[keyWeekday(key)]}`)}: ${fmt(v)}`}
                        className={`h-[13px] w-[13px] rounded-sm transition-colors hover:ring-2 hover:ring-primary-400 ${LEVELS[heatLevel(v, max)]}`}
                      />
                    );
                  })}
                </div>
              ))}
            </div>
            <div className="flex justify-between text-sm text-muted">
              <div className="flex">
                <div className="mr-2 w-6" />
                {t('readingStats.yearStats', { count: stats.total_articles })}
              </div>
              <div className="flex items-center gap-2">
                {t('readingStats.less')}
                <div className="flex gap-1">{LEVELS.map((l, i) => <div key={i} className={`h-[13px] w-[13px] rounded-sm ${l}`} />)}</div>
                {t('readingStats.more')}
              </div>
            </div>
          </div>
        </div>
      </div>
    </>
  );
}

// The AI summary above an article: texts are fixed Chinese, not translation keys.
import { useCallback, useState } from 'react';
import { getAISettings, runAI } from '../lib/native/api';
import type { AIResult } from '../lib/native/types';

export function useAISummary() {
  const [result, setResult] = useState<AIResult | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const generateSummary = useCallback(async (content: string, title: string, url: string) => {
    setLoading(true);
    setError(null);
    try {
      const s = await getAISettings();
      if (!s.enabled) throw new Error('AI 功能未启用，请在设置中配置');
      if (content.length < s.min_content_length) throw new Error(`内容长度不足 ${s.min_content_length} 字，无需生成摘要`);
      const r = await runAI({
        task: 'summarize',
        content,
        metadata: { title, url },
        options: { model: s.model, temperature: 0.7, max_tokens: 1000 },
      });
      setResult(r);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setLoading(false);
    }
  }, []);
  const clearResult = useCallback(() => {
    setResult(null);
    setError(null);
  }, []);
  return { result, loading, error, generateSummary, clearResult };
}

const one = (n: number) => (Math.round(n * 10) / 10).toString();

export function buildScoreTooltip(r: AIResult): string {
  const d = r.dimensions;
  const why = r.reasons;
  const m = r.content_metrics;
  return [
    '维度评分：',
    `• 信息密度 ${one(d.information_density)}/10 - ${why.information_density}`,
    `• 新颖性 ${one(d.novelty)}/10 - ${why.novelty}`,
    `• 实用性 ${one(d.practicality)}/10 - ${why.practicality}`,
    `• 时效性 ${one(d.timeliness)}/10 - ${why.timeliness}`,
    '',
    '客观指标：',
    `• 阅读时间：约${m.estimated_reading_time}分钟`,
    `• 可读性：${Math.round(m.readability_score)}分`,
    `• 内容特征：${m.has_code_blocks ? '有代码 ' : ''}${m.has_images ? '有图片 ' : ''}链接${m.link_count}个`,
  ].join('\n');
}

const BADGES: Record<string, string> = {
  强烈推荐: 'bg-green-100 text-green-800 dark:bg-green-900-a30 dark:text-green-300',
  值得一读: 'bg-blue-100 text-info dark:bg-blue-900-a30',
  可略读: 'bg-yellow-100 text-yellow-800 dark:bg-yellow-900-a30 dark:text-yellow-300',
};

export interface AISummaryCardProps {
  result: AIResult | null;
  loading: boolean;
  error: string | null;
  onRetry?: () => void;
  onClose?: () => void;
}

export default function AISummaryCard({ result, loading, error, onRetry, onClose }: AISummaryCardProps) {
  const close = (label: string) =>
    onClose && (
      <button type="button" aria-label={label} title={label === '关闭摘要' ? label : undefined} onClick={onClose} className="absolute top-2 right-2 h-6 w-6 text-gray-500">
        ✕
      </button>
    );
  const blue = 'relative rounded-lg border border-info-edge bg-info-tint p-4';
  if (loading)
    return (
      <div className={`${blue} animate-pulse`} data-testid="ai-skeleton">
        {close('关闭')}
        <div className="mb-3 flex gap-2">
          <div className="h-4 w-4 bg-blue-300" />
          <div className="h-4 w-24 bg-blue-300" />
        </div>
        <div className="mb-2 h-3 w-full bg-blue-200" />
        <div className="mb-2 h-3 w-3/4 bg-blue-200" />
        <div className="mb-3 h-3 w-1/2 bg-blue-200" />
        <div className="flex gap-2">
          <div className="h-3 w-1/3 bg-blue-200" />
          <div className="h-3 w-1/3 bg-blue-200" />
        </div>
      </div>
    );
  if (error)
    return (
      <div className="relative rounded-lg border border-red-200 bg-danger-tint p-4 dark:border-red-800" data-testid="ai-error">
        {close('关闭')}
        <p className="font-medium text-red-800">⚠️ 生成摘要失败</p>
        <p className="text-sm text-red-700">{error}</p>
        {onRetry && (
          <button type="button" className="mt-2 rounded bg-red-600 px-3 py-1 text-sm text-white" onClick={onRetry}>
            重试
          </button>
        )}
      </div>
    );
  if (!result) return null;
  return (
    <div className={`${blue} space-y-4`} data-testid="ai-result">
      {close('关闭摘要')}
      <div>
        <p className="font-medium text-info">
          ✨一句话总结
          {result.cached && <span className="ml-2 rounded bg-blue-200 px-1.5 text-xs text-blue-700">已缓存</span>}
        </p>
        <p className="text-sm leading-relaxed text-gray-800 dark:text-gray-200">{result.summary}</p>
      </div>
      {result.key_points.length > 0 && (
        <div>
          <p className="font-medium text-info">💡关键观点</p>
          <ol className="space-y-1">
            {result.key_points.map((p, i) => (
              <li key={i} className="flex gap-2 text-sm">
                <span className="text-xs text-blue-600">{i + 1}</span>
                <span>{p}</span>
              </li>
            ))}
          </ol>
        </div>
      )}
      <div className="flex flex-wrap items-center gap-2 border-t border-blue-200 pt-3 text-sm">
        <span>📊</span>
        <span className="font-medium">阅读价值：{one(result.composite_score)}/10</span>
        <span className={`rounded px-2 text-xs ${BADGES[result.value] ?? 'bg-subtle text-gray-800 dark:text-gray-300'}`}>{result.value}</span>
        <span title={buildScoreTooltip(result)} className="cursor-help text-gray-500">
          ⓘ
        </span>
        <span className="text-xs text-gray-500">⏱️ 约{result.content_metrics.estimated_reading_time}分钟</span>
        <span className="text-xs text-gray-500">Token: {result.tokens_used}</span>
      </div>
    </div>
  );
}

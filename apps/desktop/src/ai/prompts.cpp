/*
 * Holds the prompt text of each task and puts the article into it. A template is looked up by
 * task, then copied piece by piece with the content in place of each marker. The JSON samples in
 * the templates tell the model which members to answer with, so they belong together with the
 * record that reads the answer.
 */
#include "ai/prompts.hpp"

namespace cv::ai {
namespace {

constexpr std::string_view kPlaceholder = "{{content}}";

// The spelling "keyPoints" is the one ai.hpp gives for the model's answer; change both together.
constexpr std::string_view kSummarize = R"(你是一个专业的信息质量评估助手，请分析以下文章。

文章：
{{content}}

请从四个维度评分（每项0-10分），返回JSON：

{
  "summary": "一句话总结（50字内）",
  "keyPoints": ["观点1", "观点2", "观点3"],
  "dimensions": {
    "information_density": <0-10分>,
    "novelty": <0-10分>,
    "practicality": <0-10分>,
    "timeliness": <0-10分>
  },
  "reasons": {
    "information_density": "评分理由（20字内）",
    "novelty": "评分理由（20字内）",
    "practicality": "评分理由（20字内）",
    "timeliness": "评分理由（20字内）"
  }
}

评分标准：
- 0-2分：很差（几乎无价值）
- 3-4分：较差（价值有限）
- 5-6分：一般（有一定价值）
- 7-8分：较好（有明显价值）
- 9-10分：优秀（价值显著）

维度说明：
- 信息密度：评估信息含量、内容深度、案例数量
- 新颖性：评估观点新颖性、独创性、独特视角
- 实用性：评估可操作性、实施价值、落地建议
- 时效性：评估当前相关性、时间敏感度、紧急程度

请确保评分客观准确，理由简洁明确。)";

constexpr std::string_view kKeyPoints = R"(你是一个信息分析助手，请提取以下文章的3-5个关键观点：

文章：
{{content}}

请按以下格式返回 JSON：
{
  "keyPoints": ["观点1", "观点2", "观点3"]
})";

constexpr std::string_view kTagging = R"(你是一个信息分析助手，请为以下文章生成3-5个标签：

文章：
{{content}}

请按以下格式返回 JSON：
{
  "tags": ["标签1", "标签2", "标签3"]
}

标签要求：
- 简洁明确（2-4个字）
- 反映主题领域
- 例如：技术、投资、产品、设计、心理学、经济学等)";

constexpr std::string_view kTranslate = "翻译功能尚未实现";
constexpr std::string_view kQA = "问答功能尚未实现";

}  // namespace

std::string_view prompt_template(AITask task) {
  switch (task) {
    case AITask::Summarize: return kSummarize;
    case AITask::KeyPoints: return kKeyPoints;
    case AITask::Tagging: return kTagging;
    case AITask::Translate: return kTranslate;
    case AITask::QA: return kQA;
  }
  // Reached only by a value outside the enumeration, as each task has its case.
  return kQA;
}

std::string fill_prompt(AITask task, std::string_view content) {
  std::string_view t = prompt_template(task);
  std::string out;
  // Enough for a template with one marker, so the appends need no further growth.
  out.reserve(t.size() + content.size());
  std::size_t pos = 0;
  // The search runs over the template, not the output. With "a{{content}}b" and content "X" it
  // appends "a" and "X", moves pos to 12 and leaves "b" for the tail.
  for (std::size_t at; (at = t.find(kPlaceholder, pos)) != std::string_view::npos;
       pos = at + kPlaceholder.size()) {
    out.append(t.substr(pos, at - pos));
    out.append(content);
  }
  out.append(t.substr(pos));
  return out;
}

}  // namespace cv::ai
